#!/usr/bin/python3
"""The program as a screen reader meets it, over the AT-SPI bus.

Run on an X display inside a D-Bus session of its own (see
accessibility-bus-check): starts trelvo-standin and TrelvoUI with 30
pictures, reads the dialog's tree from the bus (names, roles, the file list's
names, the link and its action, the status line), then uploads through the bus
alone: types the login into the edit boxes, clears "Save login informatin",
presses Upload and, at the end, the message's OK. The status line must be
announced once per file, not at each progress step.

    accessibility-bus-check.py TRELVO-UI TRELVO-STANDIN
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

FILES = 30
REMOVED = 5   # the file taken out of the list before the upload
XK_DELETE = 0xFFFF
XK_TAB = 0xFF09
TABS_TO_LIST = 6  # Cancel, user name, password, save box, link, list


def fail(message):
    print("accessibility-bus-check: " + message, file=sys.stderr)
    sys.exit(1)


def pump(seconds, done):
    """Serves the bus's events until done() holds or the time is up."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        result = done()
        if result or time.monotonic() > end:
            return result
        time.sleep(0.05)


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:  # a child gone while we look
            continue
        yield from walk(child, depth + 1)


def find(root, role, name=None):
    for node in walk(root):
        try:
            if node.getRole() == role and (name is None or node.name == name):
                return node
        except Exception:
            continue
    return None


def application(name, pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.name == name and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def action_names(node):
    action = node.queryAction()
    return [action.getName(i) for i in range(action.nActions)]


def press(node, wanted):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() == wanted:
            return action.doAction(i)
    fail("%s has no %s action, only %s" % (node.name, wanted, action_names(node)))


def main():
    ui, standin = sys.argv[1:3]
    work = tempfile.mkdtemp()
    server = None
    program = None
    try:
        store = os.path.join(work, "store")
        password = "bus password"
        subprocess.run([standin, "--store", store, "--add-account", "reader"],
                       input=password + "\n", text=True, check=True)
        server = subprocess.Popen([standin, "--store", store, "--listen", "127.0.0.1:0", "--quiet"],
                                  stdout=subprocess.PIPE, text=True)
        match = re.match(r"Listening on http://127\.0\.0\.1:(\d+)/", server.stdout.readline())
        if not match:
            fail("the stand-in did not start")
        pictures = []
        for i in range(FILES):
            path = os.path.join(work, "Picture %02d.jpg" % i)
            with open(path, "wb") as out:
                out.write(os.urandom(2000 + 37 * i))
            pictures.append(path)

        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   TRELVO_UPLOAD_SERVER="127.0.0.1:" + match.group(1))
        program = subprocess.Popen([ui] + pictures, env=env)
        app = pump(30, lambda: application("TrelvoUI", program.pid))
        if app is None:
            fail("TrelvoUI did not appear on the accessibility bus")
        dialog = pump(15, lambda: find(app, pyatspi.ROLE_DIALOG))
        if dialog is None:
            fail("no dialog in TrelvoUI's tree")
        print("dialog:", dialog.name)

        # Names and roles.
        for role, name in [(pyatspi.ROLE_PUSH_BUTTON, "Upload"), (pyatspi.ROLE_PUSH_BUTTON, "Cancel"),
                           (pyatspi.ROLE_CHECK_BOX, "Save login informatin"),
                           (pyatspi.ROLE_LINK, "Create a trelvo account"),
                           (pyatspi.ROLE_STATUS_BAR, "Status"),
                           (pyatspi.ROLE_PROGRESS_BAR, "Upload progress"),
                           (pyatspi.ROLE_LIST, "Files to be uploaded")]:
            if find(dialog, role, name) is None:
                fail("no %s named %r" % (role, name))
        files = find(dialog, pyatspi.ROLE_LIST, "Files to be uploaded")
        items = [files.getChildAtIndex(i).name for i in range(files.childCount)]
        if items != ["picture %02d.jpg: to be uploaded" % i for i in range(FILES)]:
            fail("the file list holds %r" % items)

        # One file selected and taken out as a screen-reader user would: the
        # item's own action selects it, Delete on the list removes it.
        press(files.getChildAtIndex(REMOVED), "toggle")
        if not pump(5, lambda: files.getChildAtIndex(REMOVED).getState().contains(
                pyatspi.STATE_SELECTED)):
            fail("the item's action does not select it")
        # Round from Upload, which has the focus, to the list, the last stop.
        for _ in range(TABS_TO_LIST):
            pyatspi.Registry.generateKeyboardEvent(XK_TAB, None, pyatspi.KEY_SYM)
            pump(0.2, lambda: False)
        if not pump(5, lambda: files.getState().contains(pyatspi.STATE_FOCUSED)):
            fail("Tab does not reach the list")
        pyatspi.Registry.generateKeyboardEvent(XK_DELETE, None, pyatspi.KEY_SYM)
        kept = [i for i in range(FILES) if i != REMOVED]
        expected = ["picture %02d.jpg" % i for i in kept]
        if not pump(5, lambda: files.childCount == FILES - 1):
            fail("Delete left %d files in the list" % files.childCount)
        items = [files.getChildAtIndex(i).name for i in range(files.childCount)]
        if items != [name + ": to be uploaded" for name in expected]:
            fail("after Delete the file list holds %r" % items)
        if "press" not in [n.lower() for n in action_names(find(dialog, pyatspi.ROLE_LINK))]:
            fail("the link cannot be pressed")

        # The login typed through the bus, the box cleared so nothing is saved.
        texts = [node for node in walk(dialog) if node.getRole() in
                 (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT)]
        boxes = {node.name: node for node in texts}
        if "Username" not in boxes or "Password" not in boxes:
            fail("no user name and password boxes: %r" % list(boxes))
        boxes["Username"].queryEditableText().setTextContents("reader")
        boxes["Password"].queryEditableText().setTextContents(password)
        save = find(dialog, pyatspi.ROLE_CHECK_BOX, "Save login informatin")
        if save.getState().contains(pyatspi.STATE_CHECKED):
            press(save, "toggle")
        if not pump(5, lambda: not save.getState().contains(pyatspi.STATE_CHECKED)):
            fail("'Save login informatin' stays checked; not uploading, as that would save the login")

        announced = []

        def on_name(event):
            try:
                if event.source.getRole() == pyatspi.ROLE_STATUS_BAR:
                    # The name as it is when the event is read, which may be later.
                    announced.append(event.source.name)
            except Exception:
                pass

        pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
        press(find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Upload"), "press")

        def message():
            for node in walk(app):
                try:
                    if node.name == "Upload complete.":
                        return node
                except Exception:
                    continue
            return None

        done = pump(60, message)
        if done is None:
            fail("no \"Upload complete.\" message; status said %r" % announced[-3:])
        box = done.parent
        while box is not None and box.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
            box = box.parent
        ok = find(box, pyatspi.ROLE_PUSH_BUTTON, "OK")
        if ok is None:
            fail("the message has no OK button")
        press(ok, "press")
        if program.wait(30) != 0:
            fail("TrelvoUI ended with %d" % program.returncode)
        pump(1, lambda: False)
        pyatspi.Registry.deregisterEventListener(on_name, "object:property-change:accessible-name")

        # One announcement a file, against ten progress steps a file. The
        # names are read as the events arrive, so a later one may show twice.
        statuses = ["Status: Uploading %s" % name for name in expected]
        if (len(announced) != len(kept) or any(name not in statuses for name in announced)
                or announced != sorted(announced) or announced[0] != statuses[0]):
            fail("the status line was announced %d times: %r" % (len(announced), announced))
        stored = sorted(os.listdir(os.path.join(store, "reader")))
        if stored != expected:
            fail("the stand-in holds %r" % stored)
        print("accessibility-bus-check: %d names, roles, the list, a removal, the link and %d "
              "announcements" % (FILES, len(announced)))
    finally:
        for child in (program, server):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
