"""Drops files on an X window as a file manager does, through the XDND protocol (version 5):
enter, position, drop, the answer to the target's request for the dragged text/uri-list, and
the wait for the target's finish. Every wait polls against a deadline. Its libX11 bindings
serve the tests' other X11 requests too."""
import ctypes
import time
import urllib.parse

CLIENT_MESSAGE = 33
SELECTION_REQUEST = 30
SELECTION_NOTIFY = 31


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong),
                ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class Selection(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", ClientMessage),
                ("xselectionrequest", SelectionRequest), ("xselection", Selection),
                ("pad", ctypes.c_long * 24)]


def library():
    """libX11 with the signatures of the calls made here and by the tests."""
    lib = ctypes.cdll.LoadLibrary("libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XCreateSimpleWindow.restype = ctypes.c_ulong
    lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    lib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                       ctypes.c_ulong]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_int]
    lib.XPending.argtypes = [ctypes.c_void_p]
    lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    return lib


def drop_files(display, target, x, y, paths, timeout=20):
    """Drags `paths` over window `target` to the screen point (x, y) and drops them there.
    Returns once the target has finished the drop, whether it accepted it or not."""
    lib = library()
    d = lib.XOpenDisplay(display.encode())
    if not d:
        raise AssertionError("cannot open display " + display)
    atom = {name: lib.XInternAtom(d, name.encode(), 0) for name in (
        "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop", "XdndFinished",
        "XdndActionCopy", "text/uri-list")}
    source = lib.XCreateSimpleWindow(d, lib.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
    uris = "".join("file://%s\r\n" % urllib.parse.quote(path) for path in paths).encode()
    try:
        lib.XSetSelectionOwner(d, atom["XdndSelection"], source, 0)

        def send(message, *data):
            event = Event()
            event.xclient.type = CLIENT_MESSAGE
            event.xclient.window = target
            event.xclient.message_type = atom[message]
            event.xclient.format = 32
            for i, value in enumerate(data):
                event.xclient.data[i] = value
            lib.XSendEvent(d, target, 0, 0, ctypes.byref(event))
            lib.XFlush(d)

        def serve_until(message):
            # Answers the target's requests for the dragged data until `message` arrives.
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                if not lib.XPending(d):
                    time.sleep(0.01)
                    continue
                event = Event()
                lib.XNextEvent(d, ctypes.byref(event))
                if event.type == CLIENT_MESSAGE and event.xclient.message_type == atom[message]:
                    return list(event.xclient.data)
                if event.type == SELECTION_REQUEST:
                    answer_request(event.xselectionrequest)
            raise AssertionError("no %s from the drop target" % message)

        def answer_request(request):
            reply = Event()
            reply.xselection.type = SELECTION_NOTIFY
            reply.xselection.requestor = request.requestor
            reply.xselection.selection = request.selection
            reply.xselection.target = request.target
            reply.xselection.time = request.time
            reply.xselection.property = 0
            if request.target == atom["text/uri-list"]:
                lib.XChangeProperty(d, request.requestor, request.property, request.target, 8,
                                    0, uris, len(uris))
                reply.xselection.property = request.property
            lib.XSendEvent(d, request.requestor, 0, 0, ctypes.byref(reply))
            lib.XFlush(d)

        send("XdndEnter", source, 5 << 24, atom["text/uri-list"], 0, 0)
        send("XdndPosition", source, 0, (x << 16) | y, 0, atom["XdndActionCopy"])
        status = serve_until("XdndStatus")
        if not status[1] & 1:
            raise AssertionError("the drop target refused the drag")
        send("XdndDrop", source, 0, 0)
        serve_until("XdndFinished")
    finally:
        lib.XDestroyWindow(d, source)
        lib.XCloseDisplay(d)
