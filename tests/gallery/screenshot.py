#!/usr/bin/env python3
"""The README's screenshot: the gallery of the example data in headless Chromium.

    screenshot.py <tilebatch> <examples folder> <output PNG>

In a private folder, a copy of the examples is converted to PNG with `tilebatch tilejoin2 -f png
-o png --gallery gallery data` (the README's command, with the gallery); gallery/index.html is
opened from file:// at a window of 900 x 560 and, once every thumbnail has loaded, its screenshot
is written to the output.
Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

# The source tree may be read-only: no cached bytecode beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

# Every thumbnail in view waited for; the page scrolled back to its top.
WAIT_SCRIPT = """
const done = arguments[arguments.length - 1];
(async () => {
  for (const img of document.querySelectorAll('main img')) {
    img.scrollIntoView({block: 'center'});
    if (!img.complete) await new Promise(settle => {
      img.addEventListener('load', settle, {once: true});
      img.addEventListener('error', settle, {once: true});
    });
  }
  window.scrollTo(0, 0);
  done(Array.from(document.querySelectorAll('main img'), img => img.naturalWidth));
})();
"""


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: screenshot.py <tilebatch> <examples folder> <output PNG>")
    tilebatch, examples, output = (os.path.abspath(argument) for argument in sys.argv[1:])
    absent = browser.missing()
    if absent:
        sys.exit("screenshot.py: not installed: " + absent)
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="tilebatch-screenshot."))
    driver = None
    try:
        shutil.copytree(examples, os.path.join(scratch, "data"))
        subprocess.run([tilebatch, "tilejoin2", "-q", "-f", "png", "-o", "png", "--gallery", "gallery", "data"],
                       cwd=scratch, check=True)
        profile = os.path.join(scratch, "profile")
        driver = browser.start(profile, 900, 560)
        driver.set_script_timeout(60)
        driver.get("file://" + urllib.parse.quote(os.path.join(scratch, "gallery", "index.html")))
        widths = driver.execute_async_script(WAIT_SCRIPT)
        if not widths or 0 in widths:
            sys.exit("screenshot.py: thumbnails that did not load: %r" % widths)
        data = driver.get_screenshot_as_png()
        if len(browser.png_colours(data)) < 100:
            sys.exit("screenshot.py: the screenshot is blank")
        with open(output, "wb") as out:
            out.write(data)
        print("screenshot.py: %s, %d bytes" % (output, len(data)))
    finally:
        if driver is not None:
            browser.quit_browser(driver, profile)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
