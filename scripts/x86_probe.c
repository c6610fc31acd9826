/* The smallest program that does what the shipped x86 patch does first: a 32-bit Windows
   program that registers a window class, makes a window, pumps its messages and ends.
   check_x86_wine.py builds it with the i686 cross compiler and runs it under 32-bit Wine:
   exit code 0 and the line below mean this machine runs such programs. */
#include <stdio.h>
#include <windows.h>

static LRESULT CALLBACK probeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int main(void)
{
    WNDCLASSA windowClass = {0};
    windowClass.lpfnWndProc = probeProc;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "X86Probe";
    if (!RegisterClassA(&windowClass)) return 2;
    HWND window = CreateWindowExA(0, "X86Probe", "x86 probe", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  NULL, NULL, windowClass.hInstance, NULL);
    if (!window) return 3;
    ShowWindow(window, SW_SHOW);
    SetTimer(window, 1, 100, NULL);
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0) > 0) DispatchMessageA(&message);
    printf("x86 probe: a 32-bit window was made and closed\n");
    fflush(stdout);
    return 0;
}
