// windriver: operates the windows of other programs from outside, for the Wine tests.
//
// One long-lived process per test run: starting a Windows process under Wine is slow, so
// the harness starts this program once and talks to it through its standard streams.
//
// Requests, one per line on stdin: fields separated by TAB, the first field the verb.
// Inside a field "\t", "\n" and "\\" stand for TAB, line feed and backslash. Texts are
// bytes of the ANSI code page (1251 in the test prefix).
//
// Replies, one JSON object per line on stdout, always with "ok". Window texts and class
// names are ANSI bytes carried as the code points U+0000..U+00FF, one per byte: the
// harness turns them back into bytes and decodes them as code page 1251.
//
// Window handles travel as unsigned decimal numbers; 0 means "none".
//
// Verbs (all times in milliseconds):
//   ping
//   start   SHOW CMDLINE [CWD [NAME=VALUE ...]]   create a process; SHOW "-" leaves
//           STARTF_USESHOWWINDOW unset, else it is the wShowWindow value
//   wait    PID TIMEOUT          until the process ends; also lists the visible top-level
//                                windows that the process showed while it was waited for
//   kill    PID                  terminate a process started here
//   cleanup                      terminate every process started here that still runs
//   windows [PID]                top-level windows (all, or of one process)
//   find    CLASS TITLE PID TIMEOUT   poll for a visible top-level window; an empty CLASS
//                                or TITLE matches any, PID 0 any process
//   gone    HWND TIMEOUT         poll until the window is destroyed or hidden
//   info    HWND                 the window, its children, the focus of its thread and,
//                                for a dialog, its default button
//   foreground                   the foreground window
//   activate HWND                make it the foreground window
//   click   HWND [ID]            post BM_CLICK to a control (or to the dialog's control ID)
//   mouse   HWND [ID]            a real left click at the control's centre
//   key     HWND KEYS            make HWND the foreground window (0: leave it), then
//                                press KEYS: enter, esc, tab, shift+tab, space, alt+f4,
//                                left, right (several separated by blanks)
//   post    HWND MSG WPARAM LPARAM
//   send    HWND MSG WPARAM LPARAM   sent, for messages that carry no pointer; the result
//   shot    HWND PATH            BMP of the window's rectangle (HWND 0: the screen)
//   quit
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// ---- output ---------------------------------------------------------------------------

// Builds one JSON object; nested objects and arrays are opened and closed in place.
class Json {
public:
    // A reply starts with "ok":true; a plain object starts empty.
    explicit Json(bool reply = true) : text_(reply ? "{\"ok\":true" : "{"), first_(!reply) {}

    Json& field(const char* name)
    {
        comma();
        text_ += '"';
        text_ += name;
        text_ += "\":";
        return *this;
    }
    Json& str(const std::string& value)
    {
        text_ += '"';
        for (unsigned char c : value) {
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                text_ += buf;
            } else {
                text_ += static_cast<char>(c);
            }
        }
        text_ += '"';
        return *this;
    }
    Json& num(unsigned long long value)
    {
        text_ += std::to_string(value);
        return *this;
    }
    Json& snum(long long value)
    {
        text_ += std::to_string(value);
        return *this;
    }
    Json& boolean(bool value)
    {
        text_ += value ? "true" : "false";
        return *this;
    }
    Json& raw(const std::string& json)
    {
        text_ += json;
        return *this;
    }
    Json& open(char bracket)
    {
        text_ += bracket;
        first_ = true;
        return *this;
    }
    Json& close(char bracket)
    {
        text_ += bracket;
        first_ = false;
        return *this;
    }
    // Separates array elements; fields call it themselves.
    Json& comma()
    {
        if (!first_) {
            text_ += ',';
        }
        first_ = false;
        return *this;
    }
    std::string done()
    {
        return text_ + '}';
    }

private:
    std::string text_;
    bool first_;
};

void reply(const std::string& line)
{
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void replyError(const std::string& message)
{
    Json json(false);
    reply(json.field("ok").boolean(false).field("error").str(message).done());
}

// ---- input ----------------------------------------------------------------------------

std::vector<std::string> splitRequest(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

unsigned long long toNumber(const std::string& text)
{
    return strtoull(text.c_str(), nullptr, 0);
}

HWND toWindow(const std::string& text)
{
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(toNumber(text)));
}

unsigned long long windowNumber(HWND window)
{
    return reinterpret_cast<uintptr_t>(window);
}

// ---- windows --------------------------------------------------------------------------

// WM_GETTEXT rather than GetWindowTextA: GetWindowTextA does not ask a control of another
// process for its text. The timeout keeps a hung target from hanging the tests.
std::string windowText(HWND window)
{
    char buf[4096];
    DWORD_PTR length = 0;
    buf[0] = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf),
                             SMTO_ABORTIFHUNG, 2000, &length)) {
        GetWindowTextA(window, buf, sizeof buf);
        return buf;
    }
    return std::string(buf, length < sizeof buf ? length : sizeof buf - 1);
}

std::string className(HWND window)
{
    char buf[256];
    int length = GetClassNameA(window, buf, sizeof buf);
    return std::string(buf, length > 0 ? static_cast<size_t>(length) : 0);
}

void rectJson(Json& json, const RECT& rect)
{
    json.open('[').comma().snum(rect.left).comma().snum(rect.top).comma().snum(rect.right)
        .comma().snum(rect.bottom).close(']');
}

// The facts every window report carries.
void windowFields(Json& json, HWND window)
{
    DWORD pid = 0;
    DWORD tid = GetWindowThreadProcessId(window, &pid);
    RECT rect = {};
    GetWindowRect(window, &rect);
    json.field("hwnd").num(windowNumber(window));
    json.field("class").str(className(window));
    json.field("text").str(windowText(window));
    json.field("pid").num(pid);
    json.field("tid").num(tid);
    json.field("id").snum(static_cast<long long>(static_cast<int>(GetWindowLongPtrA(window, GWLP_ID))));
    json.field("style").num(static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)));
    json.field("exstyle").num(static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)));
    json.field("visible").boolean(IsWindowVisible(window) != 0);
    json.field("enabled").boolean(IsWindowEnabled(window) != 0);
    json.field("zoomed").boolean(IsZoomed(window) != 0);
    json.field("iconic").boolean(IsIconic(window) != 0);
    json.field("owner").num(windowNumber(GetWindow(window, GW_OWNER)));
    json.field("parent").num(windowNumber(GetAncestor(window, GA_PARENT)));
    json.field("rect");
    rectJson(json, rect);
}

std::string windowJson(HWND window)
{
    Json json(false);
    windowFields(json, window);
    return json.done();
}

// Callbacks of the enumerations: named functions, since x86 needs them __stdcall.
BOOL CALLBACK collectWindow(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

std::vector<HWND> topLevelWindows()
{
    std::vector<HWND> windows;
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::vector<HWND> childWindows(HWND parent)
{
    std::vector<HWND> windows;
    EnumChildWindows(parent, collectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

DWORD windowProcess(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

void windowList(Json& json, const std::vector<HWND>& windows)
{
    json.open('[');
    for (HWND window : windows) {
        json.comma().raw(windowJson(window));
    }
    json.close(']');
}

std::vector<HWND> windowsOf(DWORD pid, bool visibleOnly)
{
    std::vector<HWND> result;
    for (HWND window : topLevelWindows()) {
        if ((pid == 0 || windowProcess(window) == pid) && (!visibleOnly || IsWindowVisible(window))) {
            result.push_back(window);
        }
    }
    return result;
}

// ---- processes ------------------------------------------------------------------------

struct Started {
    DWORD pid;
    HANDLE process;
};
std::vector<Started> StartedProcesses;

HANDLE processHandle(DWORD pid)
{
    for (const Started& started : StartedProcesses) {
        if (started.pid == pid) {
            return started.process;
        }
    }
    return nullptr;
}

bool sameName(const std::string& entry, const std::string& name)
{
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           _strnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

// The driver's own environment with the given NAME=VALUE entries put in place.
std::string environmentBlock(const std::vector<std::string>& overrides)
{
    std::vector<std::string> entries;
    char* strings = GetEnvironmentStringsA();
    for (const char* p = strings; *p; p += strlen(p) + 1) {
        entries.emplace_back(p);
    }
    FreeEnvironmentStringsA(strings);
    for (const std::string& entry : overrides) {
        std::string name = entry.substr(0, entry.find('='));
        for (size_t i = 0; i < entries.size();) {
            if (sameName(entries[i], name)) {
                entries.erase(entries.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        if (entry.find('=') + 1 < entry.size()) {
            entries.push_back(entry);
        }
    }
    std::string block;
    for (const std::string& entry : entries) {
        block += entry;
        block += '\0';
    }
    block += '\0';
    return block;
}

void doStart(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        replyError("start SHOW CMDLINE [CWD [NAME=VALUE ...]]");
        return;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    if (args[1] != "-") {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = static_cast<WORD>(toNumber(args[1]));
    }
    std::vector<char> commandLine(args[2].begin(), args[2].end());
    commandLine.push_back(0);
    const char* directory = args.size() > 3 && !args[3].empty() ? args[3].c_str() : nullptr;
    std::vector<std::string> overrides;
    if (args.size() > 4) {
        overrides.assign(args.begin() + 4, args.end());
    }
    std::string environment = environmentBlock(overrides);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, &environment[0],
                        directory, &startup, &info)) {
        replyError("CreateProcess failed: " + std::to_string(GetLastError()));
        return;
    }
    CloseHandle(info.hThread);
    StartedProcesses.push_back({info.dwProcessId, info.hProcess});
    reply(Json().field("pid").num(info.dwProcessId).done());
}

void doWait(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        replyError("wait PID TIMEOUT");
        return;
    }
    DWORD pid = static_cast<DWORD>(toNumber(args[1]));
    HANDLE process = processHandle(pid);
    if (!process) {
        replyError("not a process started here");
        return;
    }
    DWORD deadline = GetTickCount() + static_cast<DWORD>(toNumber(args[2]));
    std::vector<HWND> seen;
    std::string seenJson;
    bool exited = false;
    for (;;) {
        // Looked at before the test for the end: a window shown just before the process
        // ends is still caught.
        for (HWND window : windowsOf(pid, true)) {
            bool known = false;
            for (HWND old : seen) {
                known = known || old == window;
            }
            if (!known) {
                seen.push_back(window);
                seenJson += (seenJson.empty() ? "" : ",") + windowJson(window);
            }
        }
        if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) {
            exited = true;
            break;
        }
        if (static_cast<int>(GetTickCount() - deadline) >= 0) {
            break;
        }
    }
    Json json;
    json.field("exited").boolean(exited);
    if (exited) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        json.field("code").num(code);
    }
    json.field("seen").raw("[" + seenJson + "]");
    reply(json.done());
}

void doKill(const std::vector<std::string>& args)
{
    HANDLE process = args.size() > 1 ? processHandle(static_cast<DWORD>(toNumber(args[1]))) : nullptr;
    if (!process) {
        replyError("not a process started here");
        return;
    }
    bool wasRunning = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (wasRunning) {
        TerminateProcess(process, 0xDEAD);
        WaitForSingleObject(process, 5000);
    }
    reply(Json().field("was_running").boolean(wasRunning).done());
}

// Leaves no process of a test behind, also when the harness goes away mid-run.
void doCleanup(bool answer)
{
    Json json;
    json.field("killed").open('[');
    for (const Started& started : StartedProcesses) {
        if (WaitForSingleObject(started.process, 0) == WAIT_TIMEOUT) {
            TerminateProcess(started.process, 0xDEAD);
            WaitForSingleObject(started.process, 5000);
            json.comma().num(started.pid);
        }
        CloseHandle(started.process);
    }
    json.close(']');
    StartedProcesses.clear();
    if (answer) {
        reply(json.done());
    }
}

// ---- finding windows ------------------------------------------------------------------

void doWindows(const std::vector<std::string>& args)
{
    DWORD pid = args.size() > 1 ? static_cast<DWORD>(toNumber(args[1])) : 0;
    Json json;
    json.field("windows");
    windowList(json, windowsOf(pid, false));
    reply(json.done());
}

void doFind(const std::vector<std::string>& args)
{
    if (args.size() < 5) {
        replyError("find CLASS TITLE PID TIMEOUT");
        return;
    }
    const std::string& wantedClass = args[1];
    const std::string& wantedTitle = args[2];
    DWORD pid = static_cast<DWORD>(toNumber(args[3]));
    DWORD deadline = GetTickCount() + static_cast<DWORD>(toNumber(args[4]));
    for (;;) {
        for (HWND window : windowsOf(pid, true)) {
            if ((wantedClass.empty() || className(window) == wantedClass) &&
                (wantedTitle.empty() || windowText(window) == wantedTitle)) {
                reply(Json().field("window").raw(windowJson(window)).done());
                return;
            }
        }
        if (static_cast<int>(GetTickCount() - deadline) >= 0) {
            break;
        }
        Sleep(25);
    }
    // The windows that are there help to tell why the wanted one is not.
    Json json(false);
    json.field("ok").boolean(false).field("error").str("no such window").field("windows");
    windowList(json, windowsOf(pid, true));
    reply(json.done());
}

void doGone(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        replyError("gone HWND TIMEOUT");
        return;
    }
    HWND window = toWindow(args[1]);
    DWORD deadline = GetTickCount() + static_cast<DWORD>(toNumber(args[2]));
    bool gone = false;
    for (;;) {
        gone = !IsWindow(window) || !IsWindowVisible(window);
        if (gone || static_cast<int>(GetTickCount() - deadline) >= 0) {
            break;
        }
        Sleep(25);
    }
    reply(Json().field("gone").boolean(gone).done());
}

void doInfo(const std::vector<std::string>& args)
{
    HWND window = args.size() > 1 ? toWindow(args[1]) : nullptr;
    if (!IsWindow(window)) {
        replyError("no such window");
        return;
    }
    Json json;
    json.field("window").raw(windowJson(window));
    json.field("children");
    windowList(json, childWindows(window));

    GUITHREADINFO thread = {};
    thread.cbSize = sizeof thread;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread);
    json.field("focus").num(windowNumber(thread.hwndFocus));
    json.field("active").num(windowNumber(thread.hwndActive));
    json.field("foreground").num(windowNumber(GetForegroundWindow()));

    DWORD_PTR defId = 0;
    if (className(window) == "#32770" &&
        SendMessageTimeoutA(window, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 2000, &defId) &&
        HIWORD(defId) == DC_HASDEFID) {
        json.field("defid").num(LOWORD(defId));
    } else {
        json.field("defid").num(0);
    }
    reply(json.done());
}

void doForeground()
{
    HWND window = GetForegroundWindow();
    Json json;
    json.field("hwnd").num(windowNumber(window));
    if (window) {
        json.field("window").raw(windowJson(window));
    }
    reply(json.done());
}

// ---- acting on windows ----------------------------------------------------------------

// Wine hands the foreground over asynchronously: ask, then poll until it has happened.
bool makeForeground(HWND window)
{
    DWORD deadline = GetTickCount() + 3000;
    for (;;) {
        if (GetForegroundWindow() == window) {
            return true;
        }
        SetForegroundWindow(window);
        if (static_cast<int>(GetTickCount() - deadline) >= 0) {
            return GetForegroundWindow() == window;
        }
        Sleep(25);
    }
}

HWND targetControl(const std::vector<std::string>& args)
{
    HWND window = args.size() > 1 ? toWindow(args[1]) : nullptr;
    if (window && args.size() > 2 && !args[2].empty()) {
        window = GetDlgItem(window, static_cast<int>(toNumber(args[2])));
    }
    return IsWindow(window) ? window : nullptr;
}

void doActivate(const std::vector<std::string>& args)
{
    HWND window = args.size() > 1 ? toWindow(args[1]) : nullptr;
    if (!IsWindow(window)) {
        replyError("no such window");
        return;
    }
    bool done = makeForeground(window);
    reply(Json().field("foreground").boolean(done).field("now").num(windowNumber(GetForegroundWindow())).done());
}

void doClick(const std::vector<std::string>& args)
{
    HWND control = targetControl(args);
    if (!control) {
        replyError("no such control");
        return;
    }
    // Posted, not sent: the click may open a modal window that waits for the driver.
    PostMessageA(control, BM_CLICK, 0, 0);
    reply(Json().field("hwnd").num(windowNumber(control)).done());
}

void sendInputs(std::vector<INPUT>& inputs)
{
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void doMouse(const std::vector<std::string>& args)
{
    HWND control = targetControl(args);
    if (!control) {
        replyError("no such control");
        return;
    }
    RECT rect = {};
    GetWindowRect(control, &rect);
    int x = (rect.left + rect.right) / 2;
    int y = (rect.top + rect.bottom) / 2;
    SetCursorPos(x, y);
    Sleep(50);
    std::vector<INPUT> inputs(2);
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    sendInputs(inputs);
    reply(Json().field("hwnd").num(windowNumber(control)).field("x").snum(x).field("y").snum(y).done());
}

INPUT keyInput(WORD vk, bool up)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    if (vk == VK_LEFT || vk == VK_RIGHT) {
        input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    }
    return input;
}

// One key press, with its modifiers held around it.
bool keyInputs(const std::string& name, std::vector<INPUT>& inputs)
{
    std::vector<WORD> modifiers;
    std::string key = name;
    for (;;) {
        size_t plus = key.find('+');
        if (plus == std::string::npos) {
            break;
        }
        std::string modifier = key.substr(0, plus);
        key = key.substr(plus + 1);
        if (modifier == "alt") {
            modifiers.push_back(VK_MENU);
        } else if (modifier == "shift") {
            modifiers.push_back(VK_SHIFT);
        } else if (modifier == "ctrl") {
            modifiers.push_back(VK_CONTROL);
        } else {
            return false;
        }
    }
    static const struct {
        const char* name;
        WORD vk;
    } keys[] = {{"enter", VK_RETURN}, {"esc", VK_ESCAPE}, {"tab", VK_TAB},   {"space", VK_SPACE},
                {"f4", VK_F4},        {"left", VK_LEFT},  {"right", VK_RIGHT}};
    WORD vk = 0;
    for (const auto& entry : keys) {
        if (key == entry.name) {
            vk = entry.vk;
        }
    }
    if (!vk) {
        return false;
    }
    for (WORD modifier : modifiers) {
        inputs.push_back(keyInput(modifier, false));
    }
    inputs.push_back(keyInput(vk, false));
    inputs.push_back(keyInput(vk, true));
    for (size_t i = modifiers.size(); i-- > 0;) {
        inputs.push_back(keyInput(modifiers[i], true));
    }
    return true;
}

void doKey(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        replyError("key HWND KEYS");
        return;
    }
    HWND window = toWindow(args[1]);
    if (window && !makeForeground(window)) {
        replyError("the window did not become the foreground window");
        return;
    }
    std::vector<INPUT> inputs;
    std::string keys = args[2] + " ";
    size_t start = 0;
    for (size_t blank = keys.find(' '); blank != std::string::npos; blank = keys.find(' ', start)) {
        std::string name = keys.substr(start, blank - start);
        start = blank + 1;
        if (!name.empty() && !keyInputs(name, inputs)) {
            replyError("unknown key: " + name);
            return;
        }
    }
    sendInputs(inputs);
    reply(Json().field("foreground").num(windowNumber(GetForegroundWindow())).done());
}

void doPost(const std::vector<std::string>& args)
{
    if (args.size() < 5) {
        replyError("post HWND MSG WPARAM LPARAM");
        return;
    }
    BOOL posted = PostMessageA(toWindow(args[1]), static_cast<UINT>(toNumber(args[2])),
                               static_cast<WPARAM>(toNumber(args[3])),
                               static_cast<LPARAM>(toNumber(args[4])));
    reply(Json().field("posted").boolean(posted != 0).done());
}

void doSend(const std::vector<std::string>& args)
{
    if (args.size() < 5) {
        replyError("send HWND MSG WPARAM LPARAM");
        return;
    }
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(toWindow(args[1]), static_cast<UINT>(toNumber(args[2])),
                             static_cast<WPARAM>(toNumber(args[3])), static_cast<LPARAM>(toNumber(args[4])),
                             SMTO_ABORTIFHUNG, 5000, &result)) {
        replyError("the window did not answer");
        return;
    }
    reply(Json().field("result").num(result).done());
}

bool writeBitmap(const char* path, int width, int height, int left, int top)
{
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY | CAPTUREBLT);
        GdiFlush();
        SelectObject(memory, old);
        DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
        DWORD imageSize = stride * static_cast<DWORD>(height);
        BITMAPFILEHEADER file = {};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + imageSize;
        info.bmiHeader.biSizeImage = imageSize;
        FILE* out = fopen(path, "wb");
        if (out) {
            ok = fwrite(&file, sizeof file, 1, out) == 1 &&
                 fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                 fwrite(bits, imageSize, 1, out) == 1;
            ok = fclose(out) == 0 && ok;
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

void doShot(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        replyError("shot HWND PATH");
        return;
    }
    HWND window = toWindow(args[1]);
    RECT rect = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (window) {
        if (!IsWindow(window)) {
            replyError("no such window");
            return;
        }
        GetWindowRect(window, &rect);
        // A maximised window reaches past the screen by its frame; keep to the screen.
        RECT screen = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        IntersectRect(&rect, &rect, &screen);
    }
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0 || !writeBitmap(args[2].c_str(), width, height, rect.left, rect.top)) {
        replyError("cannot write the picture");
        return;
    }
    reply(Json().field("width").snum(width).field("height").snum(height).done());
}

}  // namespace

int main()
{
    char buf[1 << 16];
    while (fgets(buf, sizeof buf, stdin)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> args = splitRequest(line);
        const std::string& verb = args[0];
        if (verb == "ping") {
            reply(Json().field("pid").num(GetCurrentProcessId()).done());
        } else if (verb == "start") {
            doStart(args);
        } else if (verb == "wait") {
            doWait(args);
        } else if (verb == "kill") {
            doKill(args);
        } else if (verb == "cleanup") {
            doCleanup(true);
        } else if (verb == "windows") {
            doWindows(args);
        } else if (verb == "find") {
            doFind(args);
        } else if (verb == "gone") {
            doGone(args);
        } else if (verb == "info") {
            doInfo(args);
        } else if (verb == "foreground") {
            doForeground();
        } else if (verb == "activate") {
            doActivate(args);
        } else if (verb == "click") {
            doClick(args);
        } else if (verb == "mouse") {
            doMouse(args);
        } else if (verb == "key") {
            doKey(args);
        } else if (verb == "post") {
            doPost(args);
        } else if (verb == "send") {
            doSend(args);
        } else if (verb == "shot") {
            doShot(args);
        } else if (verb == "quit") {
            reply(Json().done());
            break;
        } else {
            replyError("unknown verb: " + verb);
        }
    }
    doCleanup(false);
    return 0;
}
