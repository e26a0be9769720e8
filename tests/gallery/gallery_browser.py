#!/usr/bin/env python3
"""The gallery of a converted data set, opened from file:// in headless Chromium.

    gallery_browser.py <tilebatch>

In a private folder: a data set of both programs' maps (tilejoin atlases with their layer tables,
tilejoin2 grid maps with their atlases), more than one page of them, among them maps that fail (a
broken atlas, a broken layer table, a broken grid map), an atlas without its layer table (passed
over), a map with a note, folders named with HTML's and URLs' special characters and one whose
name is no UTF-8. Each program's maps are converted with --gallery G and a report, then
`tilebatch gallery G` makes the pages over both reports. Checked: every page is valid HTML (html5lib, strict); in the
browser, the entries of each page are the reports' maps sorted by path, with their status,
message, pictures and links (reaching the files); every thumbnail loads once scrolled into view,
at the size its img states; the filter narrows to a typed name, to failed maps, and both
together, and Tab goes on to the status; the next page's link leads to the rest; the console has
no error; a screenshot of the first page is not blank.

Exits 77 (skipped) where Chromium, chromium-driver, python3-selenium or python3-html5lib is
missing (a failure when CI=true, as CI installs them) or where tilebatch has no --gallery.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
# The source tree may be read-only: no cached bytecode beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "slurm"))
import browser  # noqa: E402
import make_maps  # noqa: E402

SKIP = 77
MAPS_PER_PAGE = 500
# A folder of maps named with characters that HTML and URLs escape; the slash makes it two folders.
SPECIAL = '<b>x&amp;y"</b> #1 %41 \'q\' \u00e9'
# A folder whose name is no UTF-8 (byte 0xFF): the report and the pages show U+FFFD for it.
NOT_UTF8 = os.fsdecode(b"d\xff")
# The statuses of the report as the pages' data-status gives them.
STATUS_KEYS = {"converted": "converted", "up to date": "up-to-date", "failed": "failed",
               "passed over": "passed-over"}

faults = []
thumbnails_loaded = []


def say(text):
    print("gallery_browser: " + text, flush=True)


def fault(text):
    faults.append(text)
    if len(faults) <= 30:
        say("FAIL: " + text)


def check(condition, text):
    if not condition:
        fault(text)
    return condition


def skip(reason):
    say("SKIP: " + reason)
    sys.exit(SKIP)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def make_tilejoin_maps(folder, count, seed):
    """count tilejoin maps in folder: atlases 00001.bmp, 00003.bmp ... and their tables 00002 ..."""
    for m in range(count):
        write(os.path.join(folder, "%05d.bmp" % (2 * m + 1)), make_maps.atlas(64, 32, seed + m))
        write(os.path.join(folder, "%05d" % (2 * m + 2)), make_maps.layer_table(seed + m))


def make_tilejoin2_maps(folder, count, seed):
    """count tilejoin2 grid maps in folder: 00003.dat beside 00001.bmp and 00002.bmp, 00006.dat ..."""
    for m in range(count):
        write(os.path.join(folder, "%05d.bmp" % (3 * m + 1)), make_maps.atlas(32, 16, 2 * (seed + m)))
        write(os.path.join(folder, "%05d.bmp" % (3 * m + 2)), make_maps.atlas(32, 16, 2 * (seed + m) + 1))
        write(os.path.join(folder, "%05d.dat" % (3 * m + 3)), make_maps.grid_map(seed + m))


def atlas_8_bits(width, height):
    """An 8-bit BMP atlas: its map converts with a note."""
    palette = b"".join(struct.pack("<BBBB", i, 255 - i, (i * 7) & 255, 0) for i in range(256))
    pixels = bytes((x * 3 + y * 5) & 255 for y in range(height) for x in range(width))
    offset = 54 + len(palette)
    header = struct.pack("<2sIIIIiiHHIIiiII", b"BM", offset + len(pixels), 0, offset, 40, width, height, 1, 8, 0,
                         len(pixels), 2835, 2835, 256, 0)
    return header + palette + pixels


def make_data_set(root):
    """Maps of both programs below root/j (tilejoin) and root/k (tilejoin2), 577 in all."""
    for n, count in enumerate((100, 100, 98)):
        make_tilejoin_maps(os.path.join(root, "j", "d%03d" % n), count, 1000 * n)
    make_tilejoin_maps(os.path.join(root, "j", SPECIAL), 3, 5000)
    # Failures: an atlas cut short, a layer table cut short; passed over: an atlas alone.
    write(os.path.join(root, "j", "d001", "00011.bmp"), make_maps.atlas(64, 32, 7)[:40])
    write(os.path.join(root, "j", SPECIAL, "00004"), b"\x01\x00\x00")
    write(os.path.join(root, "j", "d002", "00401.bmp"), make_maps.atlas(64, 32, 9))
    # A map with a note.
    write(os.path.join(root, "j", "d000", "00001.bmp"), atlas_8_bits(64, 32))
    for n in range(3):
        make_tilejoin2_maps(os.path.join(root, "k", "d%03d" % n), 90, 1000 * n)
    make_tilejoin2_maps(os.path.join(root, "k", SPECIAL), 3, 5000)
    make_tilejoin2_maps(os.path.join(root, "k", NOT_UTF8), 2, 6000)
    # Failures: a grid map cut short, an atlas that is no BMP.
    write(os.path.join(root, "k", "d000", "00006.dat"), b"\x02\x00")
    write(os.path.join(root, "k", SPECIAL, "00007.bmp"), b"not a bitmap")


def run(command, cwd, statuses):
    """Runs command in cwd; a fault unless its exit status is one of statuses."""
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")
    if not check(done.returncode in statuses, "%s exited with %d, not %s; it wrote:\n%s" % (
            " ".join(command), done.returncode, "/".join(map(str, statuses)), done.stdout[-3000:])):
        raise SystemExit(1)
    return done.stdout


def map_lines(path):
    """The report's map lines, in its order (its plan and end lines left out)."""
    with open(path, encoding="utf-8") as report:
        lines = [json.loads(line) for line in report if line.strip()]
    return [line for line in lines if "map" in line]


def bmp_size(path):
    """Width and height of a BMP file (height as a number of rows, either direction)."""
    with open(path, "rb") as picture:
        header = picture.read(26)
    width, height = struct.unpack("<ii", header[18:26])
    return width, abs(height)


def check_pages_parse(gallery, pages):
    """Every page is valid HTML5: html5lib's parser in strict mode raises on the first error."""
    import html5lib

    for page in pages:
        with open(os.path.join(gallery, page), "rb") as text:
            try:
                html5lib.HTMLParser(strict=True).parse(text)
            except Exception as error:  # html5lib.html5parser.ParseError, with its position
                fault("%s is not valid HTML: %s" % (page, error))


# One entry's fields as the page shows them, for all sections of the page in one call.
ENTRIES_SCRIPT = """
return Array.from(document.querySelectorAll('main section.map'), s => {
  const text = q => { const e = s.querySelector(q); return e ? e.textContent.trim() : null; };
  return {
    name: s.dataset.name, status: s.dataset.status, hidden: s.hidden, path: text('h2.path'),
    statusText: text('p.status'), message: text('p.message'),
    notes: Array.from(s.querySelectorAll('ul.notes li'), li => li.textContent.trim()),
    pictures: Array.from(s.querySelectorAll('div.pictures figure.picture'), f => {
      const a = f.querySelector('a'), img = f.querySelector('img');
      return { href: a ? a.href : null, src: img ? img.src : null, alt: img ? img.alt : null,
               loading: img ? img.getAttribute('loading') : null,
               width: img ? img.getAttribute('width') : null, height: img ? img.getAttribute('height') : null,
               caption: f.querySelector('figcaption') ? f.querySelector('figcaption').textContent : null };
    })
  };
});
"""

# Each thumbnail in turn scrolled into view and waited for (loaded or broken): its natural size.
THUMBNAILS_SCRIPT = """
const done = arguments[arguments.length - 1];
(async () => {
  const out = window.thumbnailsChecked = [];
  for (const img of document.querySelectorAll('main img')) {
    img.scrollIntoView({block: 'center'});
    if (!img.complete) {
      await new Promise(settle => {
        img.addEventListener('load', settle, {once: true});
        img.addEventListener('error', settle, {once: true});
      });
    }
    out.push([img.getAttribute('src'), img.naturalWidth, img.naturalHeight]);
  }
  window.scrollTo(0, 0);
  done(out);
})();
"""


def file_path(url):
    """The local path of a file:// URL, as bytes."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.unquote_to_bytes(parts.path) if parts.scheme == "file" else None


def raw_path(path):
    """A path of the report on the disk: U+FFFD stands for the byte 0xFF of NOT_UTF8."""
    return path.replace("\ufffd", "\udcff")


def check_entries(page, shown, expected, scratch, gallery):
    """The page's entries against the reports' lines of its maps, field by field."""
    names = [entry["name"] for entry in shown]
    wanted = [line["map"] for line in expected]
    if names != wanted:
        at = next(i for i in range(max(len(names), len(wanted))) if i >= len(names) or i >= len(wanted) or
                  names[i] != wanted[i])
        fault("%s: %d entries for the reports' %d maps of this page; entry %d is %r, the map there %r" % (
            page, len(names), len(wanted), at + 1, names[at] if at < len(names) else None,
            wanted[at] if at < len(wanted) else None))
        return False
    for entry, line in zip(shown, expected):
        name = line["map"]
        check(entry["path"] == name, "%s: %r is headed %r" % (page, name, entry["path"]))
        check(entry["status"] == STATUS_KEYS[line["status"]], "%s: %r has data-status %r for %r" % (
            page, name, entry["status"], line["status"]))
        check(entry["statusText"] == line["status"], "%s: %r shows status %r for %r" % (
            page, name, entry["statusText"], line["status"]))
        check(entry["message"] == line["message"], "%s: %r shows message %r, the report %r" % (
            page, name, entry["message"], line["message"]))
        check(entry["notes"] == line["notes"], "%s: %r shows notes %r, the report %r" % (
            page, name, entry["notes"], line["notes"]))
        check(not entry["hidden"], "%s: %r is hidden with no filter" % (page, name))
        if not check(len(entry["pictures"]) == len(line["pictures"]), "%s: %r shows %d pictures, the report %d" % (
                page, name, len(entry["pictures"]), len(line["pictures"]))):
            continue
        for figure, picture in zip(entry["pictures"], line["pictures"]):
            full = os.path.join(scratch, raw_path(picture))
            check(file_path(figure["href"] or "") == os.fsencode(full), "%s: %r links to %r, not to %r" % (
                page, picture, figure["href"], full))
            thumbnail = os.path.join(gallery, "thumbs", raw_path(picture) + ".png")
            check(file_path(figure["src"] or "") == os.fsencode(thumbnail), "%s: the thumbnail of %r is %r, not %r" % (
                page, picture, figure["src"], thumbnail))
            check(figure["loading"] == "lazy", "%s: the thumbnail of %r loads %r" % (page, picture, figure["loading"]))
            check(os.path.basename(picture) in (figure["alt"] or ""), "%s: the thumbnail of %r has alt %r" % (
                page, picture, figure["alt"]))
            width, height = bmp_size(full)
            caption = figure["caption"] or ""
            check("%d \u00d7 %d" % (width, height) in caption and "%d bytes" % os.path.getsize(full) in caption,
                  "%s: %r (%d x %d, %d bytes) has the caption %r" % (
                      page, picture, width, height, os.path.getsize(full), caption))
    return True


def visible(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('main section.map'), s => s.hidden ? null : s.dataset.name)"
        ".filter(n => n !== null);")


def shown_text(driver):
    return driver.find_element("id", "shown").text.strip()


def check_filter(driver, expected):
    """The filter box and the status on the first page, typed and chosen as a person would."""
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    everything = [line["map"] for line in expected]
    failed = [line["map"] for line in expected if line["status"] == "failed"]
    special = [name for name in everything if "x&amp;y\"</b> #1" in name]
    check(failed and special, "the first page holds no failed map or none in the special folder")
    check(shown_text(driver) == "%d of %d maps shown" % (len(everything), len(everything)),
          "with no filter the page says %r" % shown_text(driver))
    box = driver.find_element("id", "filter")
    status = Select(driver.find_element("id", "status"))
    # One map by its whole name, typed: another name holding it would show too.
    one = special[-1] if special else everything[len(everything) // 2]
    box.click()
    box.send_keys(one)
    one_shown = [name for name in everything if one.lower() in name.lower()]
    check(visible(driver) == one_shown, "typing %r shows %r" % (one, visible(driver)[:5]))
    check(shown_text(driver) == "%d of %d maps shown" % (len(one_shown), len(everything)),
          "typing %r: the page says %r" % (one, shown_text(driver)))
    # Tab goes on to the status; Enter in the box changes nothing.
    box.send_keys(Keys.ENTER)
    check(visible(driver) == one_shown, "Enter in the filter box changed the entries shown")
    box.send_keys(Keys.TAB)
    check(driver.execute_script("return document.activeElement.id") == "status", "Tab from the filter box goes to %r" %
          driver.execute_script("return document.activeElement.id || document.activeElement.tagName"))
    # The special characters, in upper case: the match ignores case.
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    check(visible(driver) == everything, "an emptied filter box does not show every map again")
    box.send_keys('X&AMP;Y"</B> #1')
    check(visible(driver) == special, "typing the special characters shows %r, not %r" % (visible(driver)[:5], special))
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    status.select_by_value("failed")
    check(visible(driver) == failed, "status failed shows %r, not %r" % (visible(driver)[:5], failed))
    check(shown_text(driver) == "%d of %d maps shown" % (len(failed), len(everything)),
          "status failed: the page says %r" % shown_text(driver))
    # Both at once: the failed maps of the special folder.
    box.send_keys("#1")
    both = [name for name in failed if "#1" in name]
    check(visible(driver) == both, "status failed and %r show %r, not %r" % ("#1", visible(driver), both))
    status.select_by_value("")
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    check(visible(driver) == everything, "with the filter cleared not every map shows")


def check_console(driver, page):
    for entry in driver.get_log("browser"):
        check(entry.get("level") != "SEVERE", "%s: the console says %s" % (page, entry.get("message")))


def check_thumbnails(driver, page):
    """Every thumbnail loads once in view, at its stated size, longest side at most 256."""
    from selenium.common.exceptions import TimeoutException

    try:
        loaded = driver.execute_async_script(THUMBNAILS_SCRIPT)
    except TimeoutException:
        loaded = driver.execute_script("return window.thumbnailsChecked;")
        src = driver.execute_script("return document.querySelectorAll('main img')[arguments[0]].getAttribute('src');",
                                    len(loaded))
        fault("%s: the thumbnail %s neither loaded nor failed in view (after %d that did)" % (page, src, len(loaded)))
    check(loaded, "%s has no thumbnails" % page)
    sizes = driver.execute_script(
        "return Array.from(document.querySelectorAll('main img'),"
        " i => [i.getAttribute('width'), i.getAttribute('height')]);")
    for (src, natural_width, natural_height), (width, height) in zip(loaded, sizes):
        if not check(natural_width > 0 and natural_height > 0, "%s: the thumbnail %s did not load" % (page, src)):
            continue
        check((str(natural_width), str(natural_height)) == (width, height),
              "%s: the thumbnail %s is %d x %d, its img says %s x %s" % (page, src, natural_width, natural_height,
                                                                       width, height))
        thumbnails_loaded.append(src)
        check(max(natural_width, natural_height) <= 256, "%s: the thumbnail %s is %d x %d" % (
            page, src, natural_width, natural_height))


def check_screenshot(driver, scratch):
    """The first page's screenshot has pictures in it: thumbnails of hashed pixels have thousands of
    colours, where a page of text alone has a few hundred at most."""
    data = driver.get_screenshot_as_png()
    with open(os.path.join(scratch, "first-page.png"), "wb") as out:
        out.write(data)
    colours = browser.png_colours(data)
    check(len(colours) > 1000, "the screenshot of the first page has %d colours" % len(colours))


def check_browser(scratch, gallery, pages):
    from selenium.webdriver.support.ui import WebDriverWait

    profile = os.path.join(scratch, "profile")
    driver = browser.start(profile, 1280, 1024)
    try:
        driver.set_script_timeout(120)
        driver.get("file://" + urllib.parse.quote(os.path.join(gallery, "index.html")))
        first = pages[0][1]
        entries_right = check_entries("index.html", driver.execute_script(ENTRIES_SCRIPT), first, scratch, gallery)
        check_thumbnails(driver, "index.html")
        # The filter's checks know which entries to expect only when the page holds them.
        if entries_right:
            check_filter(driver, first)
        check_screenshot(driver, scratch)
        check(not driver.find_elements("css selector", "nav.pages a[rel=prev]"), "index.html links to a previous page")
        check_console(driver, "index.html")
        for number, (page, expected) in enumerate(pages[1:], 2):
            links = driver.find_elements("css selector", "nav.pages a[rel=next]")
            if not check(len(links) >= 1, "%s has no link to the next page" % pages[number - 2][0]):
                break
            links[0].click()
            WebDriverWait(driver, 60).until(lambda d: d.current_url.endswith("/" + page))
            WebDriverWait(driver, 60).until(lambda d: d.execute_script("return document.readyState") == "complete")
            check_entries(page, driver.execute_script(ENTRIES_SCRIPT), expected, scratch, gallery)
            check_thumbnails(driver, page)
            check(driver.find_elements("css selector", "nav.pages a[rel=prev]"), "%s has no previous page" % page)
            check_console(driver, page)
        check(not driver.find_elements("css selector", "nav.pages a[rel=next]"), "the last page links to a next page")
    finally:
        browser.quit_browser(driver, profile)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gallery_browser.py <tilebatch>")
    tilebatch = os.path.abspath(sys.argv[1])
    # Ended from outside (ctest's timeout), the test still stops the browser and removes its folder.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    absent = browser.missing()
    try:
        import html5lib  # noqa: F401
    except ImportError:
        absent = ((absent + ", ") if absent else "") + "python3-html5lib"
    if absent:
        if os.environ.get("CI") == "true":
            say("FAIL: not installed: %s (.ci/run installs them)" % absent)
            return 1
        skip("not installed: %s (Debian: apt-get install chromium chromium-driver python3-selenium "
             "python3-html5lib)" % absent)
    helps = subprocess.run([tilebatch, "tilejoin", "--help"], stdout=subprocess.PIPE, text=True, errors="replace")
    if "--gallery" not in helps.stdout:
        skip("this tilebatch has no --gallery (tilebatch tilejoin --help does not list it)")

    scratch = os.path.realpath(tempfile.mkdtemp(prefix="tilebatch-gallery."))
    try:
        make_data_set(os.path.join(scratch, "set"))
        gallery = os.path.join(scratch, "G")
        # The failed maps make both runs exit with 1.
        run([tilebatch, "tilejoin", "-r", "-q", "--gallery", "G", "--report", "r1.json", "set/j"], scratch, (1,))
        run([tilebatch, "tilejoin2", "-r", "-q", "--gallery", "G", "--report", "r2.json", "set/k"], scratch, (1,))
        run([tilebatch, "gallery", "G", "r1.json", "r2.json"], scratch, (0,))
        # The pages show the maps of both reports sorted by path, byte by byte, as the jobs are.
        lines = sorted(map_lines(os.path.join(scratch, "r1.json")) + map_lines(os.path.join(scratch, "r2.json")),
                       key=lambda line: line["map"].encode("utf-8", "surrogateescape"))
        statuses = [line["status"] for line in lines]
        noted = [line["map"] for line in lines if line["notes"]]
        check(len(lines) == 577 and statuses.count("failed") == 4 and statuses.count("passed over") == 1 and
              noted == ["set/j/d000/00001.bmp"], "the reports hold %d maps, %d failed, %d passed over, notes on %r" % (
                  len(lines), statuses.count("failed"), statuses.count("passed over"), noted))
        pages = [("index.html" if n == 0 else "index-%d.html" % (n + 1),
                  lines[n * MAPS_PER_PAGE:(n + 1) * MAPS_PER_PAGE])
                 for n in range((len(lines) + MAPS_PER_PAGE - 1) // MAPS_PER_PAGE)]
        written = sorted(name for name in os.listdir(gallery) if name.endswith(".html"))
        check(written == sorted(page for page, _ in pages), "the gallery holds the pages %r, not %r (%d maps in "
              "the two reports)" % (written, [page for page, _ in pages], len(lines)))
        check_pages_parse(gallery, [page for page, _ in pages if page in written])
        check_browser(scratch, gallery, pages)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if faults:
        say("%d faults" % len(faults))
        return 1
    say("the gallery's %d pages of %d maps passed, %d thumbnails loaded" % (len(pages), len(lines),
                                                                           len(thumbnails_loaded)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
