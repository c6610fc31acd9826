// The backdrop: a maximised window over the whole screen that owns every dialog of the
// setup. It is disabled, so clicks on it do nothing, and it lives until the process ends.
#include "setup.h"

#include "state.h"

const char BackdropClassName[] = "SetupID2_1";
const char SetupTitle[] = "\xD2\xE0\xF0\xE2\xE5\xEB\xE8\xED 2";  // "Тарвелин 2"

namespace {

// Shown by the entry, not at creation.
const DWORD BackdropStyle = WS_OVERLAPPEDWINDOW | WS_MAXIMIZE | WS_DISABLED;

}  // namespace

LRESULT CALLBACK backdropWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// The class belongs to the launcher's module, as the window does; the icon serves as
// both the large and the small one. Returns 1 on success.
int registerBackdropClass(HINSTANCE instance, HICON icon)
{
    WNDCLASSEXA windowClass;
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = 0;
    windowClass.lpfnWndProc = backdropWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon;
    windowClass.hCursor = LoadCursorA(NULL, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszMenuName = NULL;
    windowClass.lpszClassName = BackdropClassName;
    windowClass.hIconSm = icon;
    return RegisterClassExA(&windowClass) != 0 ? 1 : 0;
}

int createBackdropWindow(HINSTANCE instance)
{
    BackdropWindow = CreateWindowExA(0, BackdropClassName, SetupTitle, BackdropStyle,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                     NULL, NULL, instance, NULL);
    return BackdropWindow != NULL ? 1 : 0;
}

// The window stays on screen until the process ends, but this library is unloaded first:
// from here on the system's default procedure answers its messages, so that nothing
// sent to it during the process's end calls into code that is gone.
void detachBackdropWindow()
{
    if (BackdropWindow) {
        SetWindowLongPtrA(BackdropWindow, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(DefWindowProcA));
    }
}
