"""Headless Chromium through Selenium for the gallery's scripts (Debian: chromium, chromium-driver,
python3-selenium).

missing() says what is not installed, or None; start() opens the browser with a private profile
in the given folder and its console's messages kept, and returns the driver, which the caller
quits; png_colours() counts the colours of a PNG such as a screenshot.
"""
import os
import shutil
import signal
import struct
import sys
import time
import zlib

CHROMEDRIVER = "/usr/bin/chromedriver"


def chromium_binary():
    """The Chromium to start: Debian's launcher (it adds the flags of /etc/chromium.d), or None."""
    return shutil.which("chromium") or shutil.which("chromium-browser")


def missing():
    """What Selenium needs and is not installed, as text (the Debian packages to install), or None."""
    absent = []
    if chromium_binary() is None:
        absent.append("chromium")
    if not os.access(CHROMEDRIVER, os.X_OK):
        absent.append("chromium-driver (%s)" % CHROMEDRIVER)
    try:
        import selenium  # noqa: F401
    except ImportError:
        absent.append("python3-selenium (for %s)" % os.path.realpath(sys.executable))
    return ", ".join(absent) if absent else None


def start(profile, width, height):
    """Headless Chromium at a window of width x height, its profile in the folder profile (and its
    home beside it), its console's messages of every level kept for driver.get_log("browser")."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_binary()
    options.add_argument("--headless=new")
    options.add_argument("--user-data-dir=" + profile)
    options.add_argument("--window-size=%d,%d" % (width, height))
    # A container's /dev/shm is often too small for the renderer.
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--no-first-run")
    options.add_argument("--hide-scrollbars")
    options.add_argument("--force-device-scale-factor=1")
    # Chromium's sandbox refuses to start as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver's log beside the profile, so that nothing of it reaches the test's output; a home
    # of their own there, as the browser also keeps files in the user's home (~/.cache).
    folder = os.path.dirname(profile)
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(folder, "chromedriver.log"), env=env)
    # On a failure to start, the driver stops its own chromedriver again.
    return webdriver.Chrome(service=service, options=options)


def _processes_using(profile):
    """The ids of the processes whose command line names the profile folder (the browser's)."""
    found = []
    marker = ("--user-data-dir=" + profile).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                if marker in cmdline.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def quit_browser(driver, profile):
    """Ends the browser and chromedriver, and waits until no process of the browser is left (its
    helpers end a moment after it), so that its profile folder can be removed: what is left after
    10 s is killed by its process id."""
    process = getattr(driver.service, "process", None)
    browsers = _processes_using(profile)
    try:
        driver.quit()
    finally:
        if process is not None and process.poll() is None:
            process.kill()
        if process is not None:
            process.wait()
        for _ in range(100):
            browsers = [pid for pid in browsers if pid in _processes_using(profile)]
            if not browsers:
                break
            time.sleep(0.1)
        for pid in browsers:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_colours(data):
    """The distinct colours of an 8-bit RGB or RGBA PNG (not interlaced), as a set of byte strings;
    raises ValueError for anything else."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError("no IHDR")
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace != 0:
        raise ValueError("PNG of depth %d, colour type %d, interlace %d" % (depth, colour_type, interlace))
    channels = 3 if colour_type == 2 else 4
    stride = width * channels
    raw = zlib.decompress(b"".join(idat))
    if len(raw) != height * (stride + 1):
        raise ValueError("PNG data of %d bytes for %d x %d" % (len(raw), width, height))
    colours = set()
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + _paeth(left, up, up_left)) & 0xFF
            elif kind != 0:
                raise ValueError("PNG filter %d" % kind)
        colours.update(bytes(line[i:i + channels]) for i in range(0, stride, channels))
        previous = line
    return colours
