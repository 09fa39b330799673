"""Reads the running program's window through the desktop's accessibility bus, as a screen reader
does, and checks what the web engine's tree holds: a name for every message row (also the rows
out of view), the text of the badge, the banner and the remote-image bar, the hints of the
composer and the account dialog, field names without their placeholders, no trace of the
folder's rows while a search shows its results, Tab and Shift+Tab kept inside the composers and the
account dialog, and the toast after a send and a banner raised behind an open dialog both in the
tree (a live region made inert would be dropped from it, and never announced).

Every check waits on its condition with a bound; nothing here sleeps for a fixed time to let the
page settle."""

import argparse
import glob
import os
import re
import signal
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
import pyatspi  # noqa: E402
from gi.repository import Gdk, GLib  # noqa: E402

TIMEOUT = 60.0
ESCAPE = 0xFF1B  # the X keysym
# A focus move is one key away: a focus that has not arrived by then went elsewhere.
FOCUS_TIMEOUT = 10.0
# What a press of Tab may reach in a dialog, in the roles the engine gives them.
TABBABLE_ROLES = ("entry", "password text", "push button", "toggle button", "combo box", "link", "check box")


class Failure(Exception):
    pass


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def children(acc):
    try:
        count = acc.childCount
    except GLib.Error:
        return []
    out = []
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except GLib.Error:
            continue
        if child is not None:
            out.append(child)
    return out


def walk(acc):
    yield acc
    for child in children(acc):
        yield from walk(child)


def prop(fn, default=""):
    try:
        return fn()
    except (GLib.Error, NotImplementedError, AttributeError):
        return default


def role(acc):
    return prop(acc.getRoleName)


def name(acc):
    return prop(lambda: acc.name) or ""


def description(acc):
    return prop(lambda: acc.description) or ""


def text(acc):
    return prop(lambda: acc.queryText().getText(0, -1)) or ""


def attributes(acc):
    pairs = prop(acc.getAttributes, [])
    return dict(p.split(":", 1) for p in pairs if ":" in p)


def wait_for(what, check, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        pump()
        # The tree changes under us; what the library cached of it may be stale.
        app = application()
        if app is not None:
            app.clear_cache()
        try:
            found = check()
        except GLib.Error:
            found = None
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.1)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if name(app) == "quillmere":
            return app
    return None


def document():
    app = application()
    if app is None:
        return None
    for acc in walk(app):
        if role(acc) == "document web":
            return acc
    return None


def find(root, pred):
    return [acc for acc in walk(root) if pred(acc)]


def one(root, what, pred):
    def look():
        hits = find(root, pred)
        return hits[0] if hits else None

    return wait_for(what, look)


def button(root, label):
    return one(root, f'button "{label}"', lambda a: role(a) in ("push button", "toggle button", "combo box") and name(a) == label)


def press(acc):
    acc.queryAction().doAction(0)


def message_lists(doc):
    return find(doc, lambda a: name(a) == "Messages" and role(a) == "list")


def row_names(message_list):
    names = []
    for item in children(message_list):
        if role(item) != "list item":
            continue
        main = [c for c in children(item) if role(c) == "push button"]
        names.append(name(main[0]) if main else "")
    return names


def shows_text(acc, wanted):
    """The text reaches a screen reader as the element's name, or as the text of an element with
    a role of its own (not a bare section that a reader skips over)."""
    return name(acc) == wanted or (role(acc) not in ("section", "panel") and text(acc).strip() == wanted)


def check_rows(doc, rows):
    def full_list():
        lists = message_lists(doc)
        if len(lists) != 1:
            return None
        names = row_names(lists[0])
        return names if len(names) == rows else None

    names = wait_for(f"a message list of {rows} rows", full_list)
    nameless = [i for i, n in enumerate(names) if n.strip() == ""]
    if nameless:
        raise Failure(f"rows without a name at positions {nameless}")
    for n in range(1, rows):
        if not any(re.search(rf"\bRow {n}\b", x) for x in names):
            raise Failure(f'no row named after "Row {n}"; names: {names}')
    if not any("unread" in x.lower() for x in names):
        raise Failure(f"no row says that it is unread: {names[:3]}")


def check_badge(doc, rows):
    one(doc, f'the "{rows} new" badge', lambda a: role(a) == "status bar" and shows_text(a, f"{rows} new"))


def check_search_hides_folder_rows(doc, rows):
    field = one(doc, "the search field", lambda a: role(a) == "entry" and name(a) == "Search all mail")
    field.queryComponent().grabFocus()
    wait_for("the search field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
    pyatspi.Registry.generateKeyboardEvent(0, "Pictures", pyatspi.KEY_STRING)

    def only_results():
        lists = message_lists(doc)
        return len(lists) == 1 and row_names(lists[0]) and all("Pictures" in n for n in row_names(lists[0]))

    wait_for("search results alone in the tree (the folder's rows hidden from it)", only_results)
    pyatspi.Registry.generateKeyboardEvent(ESCAPE, None, pyatspi.KEY_SYM)
    wait_for("the folder's rows back after Escape", lambda: [len(row_names(x)) for x in message_lists(doc)] == [rows])


def check_remote_bar(doc):
    row = one(doc, "the HTML message's row", lambda a: role(a) == "push button" and name(a).startswith("Pictures, Pictures"))
    press(row)
    one(doc, "the remote-image notice", lambda a: role(a) == "comment" and shows_text(a, "Remote images are blocked to protect your privacy."))


def check_fields(root, expected):
    """Each field is named by its label alone; the placeholder stays apart."""
    for field_name in expected:
        field = one(root, f'a field named "{field_name}"', lambda a, n=field_name: role(a) in ("entry", "password text") and name(a) == n)
        placeholder = attributes(field).get("placeholder-text", "")
        if placeholder and placeholder in name(field):
            raise Failure(f'the field "{name(field)}" carries its placeholder in its name')
    for field in find(root, lambda a: role(a) in ("entry", "password text")):
        placeholder = attributes(field).get("placeholder-text", "")
        if placeholder and placeholder in name(field):
            raise Failure(f'the field "{name(field)}" carries its placeholder in its name')


def keycode(keysym, fallback):
    """The key that types `keysym` on this display: keys are pressed by code, so that Shift held
    down gives what a user's Shift+Tab gives (ISO_Left_Tab on X)."""
    display = Gdk.Display.open(os.environ.get("DISPLAY", ""))
    if display is not None:
        found, keys = Gdk.Keymap.get_for_display(display).get_entries_for_keyval(keysym)
        if found and keys:
            return keys[0].keycode
    return fallback


TAB_KEY = None
SHIFT_KEY = None


def press_tab(back):
    global TAB_KEY, SHIFT_KEY
    if TAB_KEY is None:
        TAB_KEY, SHIFT_KEY = keycode(Gdk.KEY_Tab, 23), keycode(Gdk.KEY_Shift_L, 50)
    if back:
        pyatspi.Registry.generateKeyboardEvent(SHIFT_KEY, None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(TAB_KEY, None, pyatspi.KEY_PRESSRELEASE)
    if back:
        pyatspi.Registry.generateKeyboardEvent(SHIFT_KEY, None, pyatspi.KEY_RELEASE)


def focused_in(root):
    hits = find(root, lambda a: prop(lambda: a.getState().contains(pyatspi.STATE_FOCUSED), False))
    return hits[-1] if hits else None


def describe_focus(doc):
    node = focused_in(doc)
    return "no node of the page" if node is None else f'[{role(node)}] "{name(node)}"'


def tab_ring(root, skip=()):
    """The controls Tab visits in `root`, in document order: every enabled focusable control but
    those taken out of the Tab order (`skip`)."""
    def reachable(a):
        if role(a) not in TABBABLE_ROLES or name(a) in skip:
            return False
        states = prop(a.getState, None)
        return states is not None and states.contains(pyatspi.STATE_FOCUSABLE) and states.contains(pyatspi.STATE_ENABLED)

    return find(root, reachable)


def check_tab_ring(doc, root, what, skip=()):
    """Six presses of Tab and of Shift+Tab from the first and from the last field of `root`: each
    lands on the next control of the ring, wrapping around at both ends, never outside."""
    ring = tab_ring(root, skip)
    names = [name(a) for a in ring]
    if len(set(names)) != len(names):
        raise Failure(f"{what}: controls share a name, the focus cannot be told apart: {names}")
    fields = [i for i, a in enumerate(ring) if role(a) in ("entry", "password text")]
    if not fields:
        raise Failure(f"{what}: no field among {names}")
    for start in (fields[0], fields[-1]):
        for back in (False, True):
            ring[start].queryComponent().grabFocus()
            wait_for(f'"{names[start]}" to take the focus', lambda: prop(lambda: ring[start].getState().contains(pyatspi.STATE_FOCUSED), False))
            at = start
            for n in range(1, 7):
                press_tab(back)
                at = (at + (-1 if back else 1)) % len(ring)
                want = names[at]
                key = "Shift+Tab" if back else "Tab"
                try:
                    wait_for(f'{key} {n} from "{names[start]}" to reach "{want}"',
                             lambda: (lambda f: f is not None and name(f) == want)(focused_in(root)), FOCUS_TIMEOUT)
                except Failure:
                    raise Failure(f'{what}: {key} {n} from "{names[start]}" reached {describe_focus(doc)}, not "{want}"; ring: {names}')


def check_rest_out_of_tree(doc, root, what):
    """No control behind the open `root` is in the tree: the rest of the page is inert."""
    controls = lambda a: role(a) in TABBABLE_ROLES
    behind = len(find(doc, controls)) - len(find(root, controls))
    if behind:
        raise Failure(f"{what}: {behind} controls behind it are in the tree")


def dialog(doc, title):
    return one(doc, f'the dialog "{title}"', lambda a: role(a) == "dialog" and name(a) == title)


def check_composer(doc):
    press(button(doc, "New message"))
    composer = dialog(doc, "New message")
    check_fields(composer, ["To", "Subject"])
    check_tab_ring(doc, composer, "the composer", skip=("Cc/Bcc",))
    send = button(composer, "Send")
    hint = "Ctrl+Enter to send · drop files to attach"
    wait_for("the composer's hint as the description of Send", lambda: description(send) == hint)
    press(button(composer, "Discard"))
    wait_for("the composer to close", lambda: not find(doc, lambda a: role(a) == "dialog"))


def check_reply_and_toast(doc, sent):
    """The reply composer (opened on the message shown) keeps Tab and Shift+Tab inside from its
    To field, its first, and from its last; its send leaves "Message sent" in the tree."""
    press(button(doc, "Reply"))
    composer = dialog(doc, "Reply")
    ring = tab_ring(composer, skip=("Cc/Bcc",))
    first = next((name(a) for a in ring if role(a) in ("entry", "password text")), None)
    if first != "To":
        raise Failure(f'the reply composer\'s first field is "{first}", not "To"')
    check_tab_ring(doc, composer, "the reply composer", skip=("Cc/Bcc",))
    check_rest_out_of_tree(doc, composer, "the reply composer")
    # The toast's region stays in the tree while the composer is open: it is not made inert.
    # (The composer holds no status region of its own.)
    regions = find(doc, lambda a: role(a) == "status bar")
    if not regions:
        raise Failure("no status region outside the open composer: the toast is out of the tree")
    press(button(composer, "Send"))
    # The toast shows for 3 s: the regions found are read again, not the whole tree.
    wait_for('"Message sent" in the toast', lambda: any(shows_text(a, "Message sent") for a in regions), 15.0)
    if find(doc, lambda a: role(a) == "dialog"):
        raise Failure("the reply composer is still open after the toast")
    if not glob.glob(os.path.join(sent, "msg-*.json")):
        raise Failure('"Message sent" shown, but the SMTP server holds no message')


def check_account_dialog(doc):
    press(button(doc, "More actions"))
    press(one(doc, "the menu item Add account…", lambda a: role(a) == "menu item" and name(a) == "Add account…"))
    account = dialog(doc, "Add an account")
    check_fields(account, ["Email", "Your name", "App password"])
    check_tab_ring(doc, account, "the account dialog")
    password = one(account, "the password field", lambda a: role(a) == "password text")
    wait_for("the password hint as the field's description", lambda: "system keyring" in description(password))
    # A built-in provider's address fills the server fields once Other is chosen: a field's value
    # stays out of its name as well.
    email = one(account, "the Email field", lambda a: role(a) == "entry" and name(a) == "Email")
    email.queryComponent().grabFocus()
    wait_for("the Email field to take the focus", lambda: email.getState().contains(pyatspi.STATE_FOCUSED))
    pyatspi.Registry.generateKeyboardEvent(0, "someone@gmail.com", pyatspi.KEY_STRING)
    wait_for("Gmail chosen for the address", lambda: button(account, "Gmail").getState().contains(pyatspi.STATE_PRESSED))
    press(button(account, "Other"))
    imap = one(account, "the IMAP server field", lambda a: role(a) == "entry" and text(a) == "imap.gmail.com")
    if name(imap) != "IMAP server":
        raise Failure(f'the IMAP server field is named "{name(imap)}"')
    check_fields(account, ["IMAP server", "SMTP server (outgoing)"])
    ports = "SMTP port 465 uses TLS, 587 uses STARTTLS."
    one(account, "the port hint", lambda a: role(a) == "comment" and shows_text(a, ports))
    press(button(account, "Cancel"))
    wait_for("the account dialog to close", lambda: not find(doc, lambda a: role(a) == "dialog"))


def check_banner_behind_dialog(doc, mailbox, relay):
    """A sync that fails while a dialog is open: its banner's text is in the tree, its buttons
    are not (they stay inert until the dialog closes)."""
    prefix = "Couldn't sync with the server: "

    def banner():
        hits = find(doc, lambda a: role(a) in ("alert", "notification") and (name(a) + text(a)).startswith(prefix))
        return hits[0] if hits else None

    # The relay holds the sync's commands until the composer is open; the server can then no
    # longer open the mailbox, so the sync fails into the banner behind it.
    mode = os.stat(mailbox).st_mode
    os.kill(relay, signal.SIGUSR1)
    try:
        os.chmod(mailbox, 0)
        press(button(doc, "Refresh"))
        press(button(doc, "New message"))
        composer = dialog(doc, "New message")
        os.kill(relay, signal.SIGUSR2)
        found = wait_for("the banner's text behind the open composer", banner)
        said = (name(found) or text(found)).strip()
        if len(said) <= len(prefix):
            raise Failure(f'the banner says only "{said}"')
        if not find(doc, lambda a: role(a) == "dialog"):
            raise Failure("the composer closed before the banner was read")
        check_rest_out_of_tree(doc, composer, "the composer over the banner")
        press(button(composer, "Discard"))
        wait_for("the composer to close", lambda: not find(doc, lambda a: role(a) == "dialog"))
        # With the composer gone, the banner's buttons are back.
        button(doc, "Retry sync")
    finally:
        os.kill(relay, signal.SIGUSR2)
        os.chmod(mailbox, mode)


def dump(acc, depth=0, out=sys.stderr):
    line = f"{'  ' * depth}[{role(acc)}] {name(acc)!r}"
    extra = description(acc), text(acc).strip()
    if any(extra):
        line += f" desc={extra[0]!r} text={extra[1][:60]!r}"
    print(line, file=out)
    for child in children(acc):
        dump(child, depth + 1, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--mailbox", required=True, help="the account's Maildir")
    parser.add_argument("--relay", type=int, required=True, help="the IMAP relay's process (hold_proxy.py)")
    parser.add_argument("--sent", required=True, help="the SMTP server's directory of received messages")
    args = parser.parse_args()
    steps = [
        ("every message row has a name", lambda doc: check_rows(doc, args.rows)),
        ("the new-mail badge is in the tree", lambda doc: check_badge(doc, args.rows)),
        ("a search keeps the folder's rows out of the tree", lambda doc: check_search_hides_folder_rows(doc, args.rows)),
        ("the remote-image notice is in the tree", check_remote_bar),
        ("the reply composer keeps the focus; the toast after its send is in the tree", lambda doc: check_reply_and_toast(doc, args.sent)),
        ("the composer's fields and hint", check_composer),
        ("the account dialog's fields and hints", check_account_dialog),
        ("a banner raised behind an open dialog is in the tree", lambda doc: check_banner_behind_dialog(doc, args.mailbox, args.relay)),
    ]
    try:
        doc = wait_for("the page in the accessibility tree", document)
        for n, (title, step) in enumerate(steps, 1):
            print(f"{n}. {title}", flush=True)
            step(doc)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        doc = document()
        if doc is not None:
            print("--- the page's accessibility tree:", file=sys.stderr)
            dump(doc)
        return 1
    print("accessibility tree test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
