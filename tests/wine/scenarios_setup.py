"""The setup library as the user meets it: the registry prompt, the backdrop, the intro and
finish dialogs and the exit confirmation, operated with real key presses and clicks."""

import shutil

from winetest import (IDC_CANCEL, IDC_DONE, IDC_FINISH_BACK, IDC_FINISH_CANCEL, IDC_FINISH_TEXT,
                      IDC_NEXT, IDC_PAGE_TEXT, IDNO, IDYES, SCREEN_SIZE, WS_CAPTION, WS_DISABLED,
                      WM_CLOSE, WS_MAXIMIZE, WS_OVERLAPPEDWINDOW, WS_POPUP, WS_SYSMENU, WS_VISIBLE,
                      check, check_equal, poll, scenario)

TITLE = "Тарвелин 2"
REGISTRY_PROMPT = ("В реестре отсутсвует информация об игре. Вы уверены, что игра \"Тарвелин 2\" "
                   "установлена на ваш компьютер?")
PAGE_TEXT = ("Эта программа установит патч для игры \"Тарвелин 2\".\n\nНажмите кнопку \"Далее\" для "
             "начала установки или кнопку \"Отмена\", для выхода из программы.")
FINISH_TEXT = ("Установка патча для игры \"Тарвелин 2\" успешно завершена.\n\nНажмите кнопку \"Готово\" "
               "для окончания установки.")
CONFIRM_TEXT = "Вы действительно хотите выйти?"
ERROR_TEXT = "Произошла ошибка. Попробуйте переустановить игру и патч."


def backdrop_of(run, proc):
    return run.find("SetupID2_1", TITLE, pid=proc.pid)


def check_backdrop(run, proc, dialog):
    """The backdrop: maximised over the whole screen, visible, disabled, and the owner of
    `dialog`."""
    backdrop = backdrop_of(run, proc)
    check(backdrop.zoomed and not backdrop.iconic, f"the backdrop is not maximised: {backdrop.report}")
    check(backdrop.visible, "the backdrop is hidden")
    check(not backdrop.enabled, "the backdrop is enabled")
    wanted = WS_OVERLAPPEDWINDOW | WS_MAXIMIZE | WS_DISABLED | WS_VISIBLE
    check_equal(backdrop.style & wanted, wanted, "the backdrop's style bits")
    left, top, right, bottom = backdrop.rect
    check(left <= 0 and top <= 0 and right >= SCREEN_SIZE[0] and bottom >= SCREEN_SIZE[1],
          f"the backdrop does not cover the screen: {backdrop.rect}")
    check_equal(dialog.owner, backdrop.hwnd, f"owner of {dialog!r}")
    return backdrop


def check_foreground(run, dialog):
    """A new dialog takes the keyboard at once: the user types into it without a click."""
    check(poll(lambda: run.driver.foreground() == dialog.hwnd, 5),
          f"{dialog!r} is not the foreground window")


def check_dialog_frame(dialog):
    wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU
    check_equal(dialog.style & wanted, wanted, f"style bits of {dialog!r}")


def start_to_intro(run, show=None):
    """A patch with the game's folder in the registry, started up to its intro dialog."""
    run.set_install_path(run.game)
    proc = run.start(run.build_patch(), show=show)
    intro = run.find("#32770", TITLE, pid=proc.pid)
    return proc, intro


def ask_exit(run, proc, dialog, how):
    """Leaves `dialog` the way `how` says and returns the confirmation box it must ask."""
    if how == "cancel button":
        run.driver.mouse(dialog.hwnd, IDC_CANCEL)
    elif how == "close box":
        run.driver.close_box(dialog.hwnd)
    elif how == "WM_CLOSE":
        run.driver.post(dialog.hwnd, WM_CLOSE)
    else:
        run.driver.key(how, dialog.hwnd)
    box = run.message_box("Подтверждение", pid=proc.pid)
    check_equal(box.text, CONFIRM_TEXT, f"{how}: confirmation text")
    check_equal(sorted(box.buttons), [IDYES, IDNO], f"{how}: confirmation buttons")
    check(box.has_icon, f"{how}: the confirmation shows no icon")
    check_equal(box.owner, dialog.hwnd, f"{how}: owner of the confirmation")
    return box


def expect_no_new_window(run, proc, known, seconds=1.0):
    """For `seconds` the process shows nothing but the windows `known` and keeps running."""
    reply = run.driver.request("wait", proc.pid, int(seconds * 1000), timeout=seconds + 30)
    check(not reply["exited"], f"the patch ended with {reply.get('code')}")
    shown = sorted((w["class"], w["text"]) for w in reply["seen"] if w["hwnd"] not in known)
    check_equal(shown, [], "windows that appeared")


@scenario(needs=("launcher", "setup"))
def registry_prompt_no_ends_the_run(run):
    run.delete_game_key()
    proc = run.start(run.build_patch())
    box = run.message_box("Предупреждение", pid=proc.pid)
    check_equal(box.text, REGISTRY_PROMPT, "prompt")
    check_equal(sorted(box.buttons), [IDYES, IDNO], "buttons")
    check(box.has_icon, "the prompt shows no icon")
    check_equal(box.owner, 0, "owner of the prompt")
    # Nothing else exists yet, not even a hidden backdrop.
    check_equal([(w.cls, w.text) for w in run.driver.windows(proc.pid)], [("#32770", "Предупреждение")],
                "visible windows of the patch")
    check(all(w.cls != "SetupID2_1" for w in run.driver.windows(proc.pid, visible_only=False)),
          "a backdrop window exists before the prompt is answered")
    run.shot(box.window.hwnd, "registry-prompt")
    box.answer(IDNO)
    check_equal(proc.wait(), 0, "exit code")
    check_equal(proc.new_windows(box.window), [], "windows shown after the answer No")
    check_equal(sorted(p.name for p in run.game.iterdir()), [], "files in the game's folder")
    check_equal(run.temp_files(), [], "temporary directory after the run")


@scenario(needs=("launcher", "setup"))
def second_start_during_the_intro_ends_at_once(run):
    proc, intro = start_to_intro(run)
    patch = proc.exe
    visible = sorted(w.hwnd for w in run.driver.windows())
    second = run.start(patch)
    check_equal(second.wait(timeout=15), 0, "exit code of the second start")
    check_equal(second.seen, [], "windows shown by the second start")
    check_equal(sorted(w.hwnd for w in run.driver.windows()), visible, "visible windows")
    check(proc.running() and intro.exists(), "the first copy or its intro dialog went away")
    ask_exit(run, proc, intro, "esc").answer(IDYES)
    check_equal(proc.wait(), 0, "exit code of the first copy")

    # Once the first copy has ended, a start runs the setup again.
    third = run.start(patch)
    intro = run.find("#32770", TITLE, pid=third.pid)
    ask_exit(run, third, intro, "esc").answer(IDYES)
    check_equal(third.wait(), 0, "exit code of the start after the first copy")


@scenario(needs=("launcher", "setup"))
def missing_install_path_uses_the_default_folder(run):
    # The default folder made in the prefix: a run that reaches it writes the game files
    # there, which shows that it was used.
    default = run.session.prefix / "drive_c" / "Program Files" / TITLE
    members = run.default_members()
    patch = run.build_patch(members)
    # (registry state, whether the prompt is asked)
    cases = [("key absent", True), ("key without value", False)]
    for state, prompted in cases:
        if default.exists():
            shutil.rmtree(default)
        default.mkdir(parents=True)
        if prompted:
            run.delete_game_key()
        else:
            run.set_game_key_without_value()
        proc = run.start(patch)
        if prompted:
            run.message_box("Предупреждение", pid=proc.pid).answer(IDYES)
        intro = run.find("#32770", TITLE, pid=proc.pid)
        check_equal([w.text for w in run.driver.windows(proc.pid) if w.cls == "#32770"], [TITLE],
                    f"{state}: dialogs beside the intro")
        run.driver.key("enter", intro.hwnd)
        finish = run.find_next(intro, "#32770", TITLE, pid=proc.pid, timeout=30)
        run.driver.key("enter", finish.hwnd)
        check_equal(proc.wait(), 0, f"{state}: exit code")
        for name, data in members:
            check_equal((default / name).read_bytes(), data, f"{state}: {name} in the default folder")
    shutil.rmtree(default)


@scenario(needs=("launcher", "setup"))
def intro_dialog_and_the_ways_to_leave_it(run):
    proc, intro = start_to_intro(run)
    check_dialog_frame(intro)
    check_backdrop(run, proc, intro)
    details = run.driver.info(intro.hwnd)
    check_equal(details.child(IDC_NEXT).text, "Далее>", "Next button")
    check_equal(details.child(IDC_CANCEL).text, "Отмена", "Cancel button")
    page = details.child(IDC_PAGE_TEXT)
    check(page.visible, "the page text is hidden")
    check_equal(page.text, PAGE_TEXT, "page text")
    check_equal(details.focused_id(), IDC_NEXT, "control with the focus")
    check_foreground(run, intro)
    run.shot(0, "intro")
    run.shot(intro.hwnd, "intro-dialog")

    # Tab moves between the two buttons only.
    for keys, expected in (("tab", IDC_CANCEL), ("tab", IDC_NEXT), ("shift+tab", IDC_CANCEL),
                           ("shift+tab", IDC_NEXT)):
        run.driver.key(keys, intro.hwnd)
        check_equal(run.driver.info(intro.hwnd).focused_id(), expected, f"focus after {keys}")

    # Every way out asks first; No leaves the dialog as it was.
    for how in ("cancel button", "esc", "close box", "alt+f4", "WM_CLOSE"):
        box = ask_exit(run, proc, intro, how)
        if how == "cancel button":
            run.shot(box.window.hwnd, "confirm-exit")
        box.answer(IDNO)
        details = run.driver.info(intro.hwnd)
        check(details.window.visible, f"{how}, No: the intro dialog went away")
        check(details.child(IDC_PAGE_TEXT).visible, f"{how}, No: the page text went away")
        check_equal(details.child(IDC_PAGE_TEXT).text, PAGE_TEXT, f"{how}, No: page text")
        check(proc.running(), f"{how}, No: the patch ended")

    box = ask_exit(run, proc, intro, "esc")
    box.answer(IDYES)
    check_equal(proc.wait(), 0, "exit code")
    check_equal([w for w in proc.new_windows(intro) if w[0] != "SetupID2_1"], [],
                "windows shown after leaving the intro")
    check_equal(sorted(p.name for p in run.game.iterdir()), [], "files in the game's folder")
    check_equal(run.temp_files(), [], "temporary directory after the run")


@scenario(needs=("launcher", "setup"))
def enter_runs_the_setup_to_the_finish_dialog(run):
    members = run.default_members()
    run.set_install_path(run.game)
    proc = run.start(run.build_patch(members))
    intro = run.find("#32770", TITLE, pid=proc.pid)
    check_equal(run.driver.info(intro.hwnd).focused_id(), IDC_NEXT, "control with the focus")
    # The real Enter key, as the user presses it: the focused Next button must take it.
    run.driver.key("enter", intro.hwnd)

    finish = run.find_next(intro, "#32770", TITLE, pid=proc.pid, timeout=30)
    check_dialog_frame(finish)
    check_backdrop(run, proc, finish)
    details = run.driver.info(finish.hwnd)
    check_equal(details.child(IDC_FINISH_TEXT).text, FINISH_TEXT, "finish text")
    buttons = {c: details.child(c) for c in (IDC_DONE, IDC_FINISH_CANCEL, IDC_FINISH_BACK)}
    check_equal({c: (b.text, b.enabled) for c, b in buttons.items()},
                {IDC_DONE: ("Готово", True), IDC_FINISH_CANCEL: ("Отмена", False),
                 IDC_FINISH_BACK: ("<Назад", False)}, "buttons (text, enabled)")
    check_equal(details.focused_id(), IDC_DONE, "control with the focus")
    check_foreground(run, finish)
    for name, data in members:
        check_equal((run.game / name).read_bytes(), data, f"{name} in the game's folder")
    run.shot(0, "finish")
    run.shot(finish.hwnd, "finish-dialog")

    # The disabled buttons do nothing when clicked, and Tab finds no other button.
    known = {w.hwnd for w in run.driver.windows(proc.pid)}
    for control in (IDC_FINISH_CANCEL, IDC_FINISH_BACK):
        run.driver.mouse(finish.hwnd, control)
    expect_no_new_window(run, proc, known)
    check(run.driver.info(finish.hwnd).window.visible, "the finish dialog went away")
    for keys in ("tab", "shift+tab"):
        run.driver.key(keys, finish.hwnd)
        check_equal(run.driver.info(finish.hwnd).focused_id(), IDC_DONE, f"focus after {keys}")

    for how in ("esc", "close box"):
        ask_exit(run, proc, finish, how).answer(IDNO)
        check(run.driver.info(finish.hwnd).window.visible, f"{how}, No: the finish dialog went away")

    run.driver.key("enter", finish.hwnd)
    check_equal(proc.wait(), 0, "exit code")
    check_equal(proc.new_windows(*known), [], "windows shown after Done")
    check_equal(run.temp_files(), [], "temporary directory after the run")


@scenario(needs=("launcher", "setup"))
def confirmed_exit_from_the_finish_dialog_keeps_the_files(run):
    members = run.default_members()
    run.set_install_path(run.game)
    proc = run.start(run.build_patch(members))
    intro = run.find("#32770", TITLE, pid=proc.pid)
    run.driver.mouse(intro.hwnd, IDC_NEXT)
    finish = run.find_next(intro, "#32770", TITLE, pid=proc.pid, timeout=30)
    ask_exit(run, proc, finish, "close box").answer(IDYES)
    check_equal(proc.wait(), 0, "exit code")
    for name, data in members:
        check_equal((run.game / name).read_bytes(), data, f"{name} in the game's folder")


@scenario(needs=("launcher", "setup"))
def backdrop_is_maximised_whatever_the_show_command(run):
    # SW_HIDE, SW_SHOWNORMAL, SW_SHOWMINIMIZED, SW_SHOWMINNOACTIVE ("start /min"), SW_MINIMIZE
    for show in (0, 1, 2, 7, 6):
        proc, intro = start_to_intro(run, show=show)
        try:
            check_backdrop(run, proc, intro)
            check(intro.visible and not intro.iconic, f"the intro dialog is not shown normally: {intro.report}")
        except AssertionError as failure:
            raise AssertionError(f"show command {show}: {failure}") from None
        ask_exit(run, proc, intro, "esc").answer(IDYES)
        check_equal(proc.wait(), 0, f"show command {show}: exit code")


@scenario(needs=("launcher", "setup"))
def failed_extraction_shows_the_error_over_the_backdrop(run):
    # A member in a subfolder that the game's folder lacks cannot be written.
    members = run.default_members()
    members[1] = ("no such folder\\" + members[1][0], members[1][1])
    run.set_install_path(run.game)
    proc = run.start(run.build_patch(members))
    intro = run.find("#32770", TITLE, pid=proc.pid)
    run.driver.key("enter", intro.hwnd)
    box = run.message_box("Ошибка", pid=proc.pid, timeout=30)
    check_equal(box.text, ERROR_TEXT, "error message")
    check_equal(sorted(box.buttons), [1], "buttons")
    check(box.has_icon, "the error message shows no icon")
    backdrop = check_backdrop(run, proc, box.window)
    check_equal(sorted(w.cls for w in run.driver.windows(proc.pid)), ["#32770", "SetupID2_1"],
                "visible windows beside the error (no finish dialog)")
    run.shot(0, "extraction-error")
    box.answer(1)
    check_equal(proc.wait(), 0, "exit code")
    check_equal(proc.new_windows(box.window, backdrop), [], "windows shown after the error")
