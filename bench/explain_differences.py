#!/usr/bin/env python3
"""Explains the differences that compare_builds recorded (--record FILE) between two builds of tilebatch.

    bench/explain_differences.py RECORD [--changes NAME[,NAME...]] [--show N|all]

Each rule below stands for one change of behaviour that tilebatch was asked to make, and belongs
to the set of changes made together (CHANGES). --changes names the sets that lie between the two
builds, all of them by default (the comparison against 717dec3); the rules of the other sets do
not act, and runs alike in both builds are only expected to show the chosen sets' changes. A rule
looks at one differing run (the case's files and arguments, the old and the new run) and, where
its exact conditions hold, undoes its change on the new side: it removes lines it added, puts
back what it replaced. A run is explained when, after the rules, the new side equals the old one
(exit status, standard output, standard error, every file; the report line by line); the rules
that acted on it are then counted. Every other run is printed in full and counted as
unexplained. Runs of tilejoin and tilejoin2 are never explained. Exit status 0 when every
recorded run is explained, 1 otherwise, 2 on a usage error.

A rule also refuses a run where its change should show and does not (a failure line without the
map's path; notes on standard error that are not the report's). With --record-all, runs that
both builds ran alike are listed by kind, and count as unexplained where a change was due.
"""

import copy
import json
import re
import sys
from collections import Counter

NOTE = re.compile(r"^(.*): note: a (\d+)-bit atlas; its pixels are taken as stored, not as colours$")
SUMMARY = re.compile(r"^tilebatch: (\d+) maps? converted, (\d+) up to date, (\d+) failed; (.*)$")
NOTHING_RULE = {
    False: "a map is an atlas named by a decimal number and .bmp, as 00041.bmp, beside its layer table 00042",
    True: "a map is a grid map named by a decimal number with at most one extension, not .bmp or .png, as "
          "00041 or 00041.dat, beside its atlases 00039.bmp and 00040.bmp",
}
EMPTY_SUMMARY = "tilebatch: 0 maps converted, 0 up to date, 0 failed; 0 pictures, 0 bytes (0 B) in <time> s"


# The sets of changes, in the order in which they were made, with the commit before each.
CHANGES = {
    "batch-safety": "after 717dec3: atlas notes, failure lines with the map's path, files passed over, "
                    "the nothing-found line, an argument not found, merge items above 65535",
    "split-reports": "after bd019cf: the report's plan and end lines and job fields",
    "progress-lines": "after bd019cf: the line of the maps found after a search of more than a second "
                      "(the comparer holds off the progress lines into a log)",
}


class Unexplained(Exception):
    """A rule's conditions hold but the new side does not show its change as asked."""


def atoll(text):
    match = re.match(r"\s*([+-]?\d+)", text)
    return int(match.group(1)) if match else 0


class Case:
    """What a record says of its case: the map, its partners, how tilebatch was called."""

    def __init__(self, record):
        self.number = record["case"]
        self.program = record["program"]
        self.two = record["two"]
        self.notes = record["notes"]
        self.arguments = record["arguments"]
        self.inputs = set(record["inputs"])
        args = record["program_arguments"]
        self.map = "maps/" + (args[2] if self.two else args[0])
        n = atoll(args[2] if self.two else args[0])
        if self.two:
            self.partners = ["maps/%05d.bmp" % (n - 2), "maps/%05d.bmp" % (n - 1)]
        else:
            self.partners = ["maps/%05d" % (n + 1)]
        self.folder = self.arguments[-1] == "maps"
        self.argument = self.arguments[-1]
        self.merge = None
        if "-m" in self.arguments:
            self.merge = self.arguments[self.arguments.index("-m") + 1]
        # The atlas depth of the description ("2 layers over 3 x 1 tiles, 8-bit; ...").
        depth = re.search(r" (\d+)-bit", self.notes)
        self.depth = int(depth.group(1)) if depth else None
        self.second_depth = self.depth
        if "depths differ" in self.notes and self.depth is not None:
            self.second_depth = 24 if self.depth == 32 else 32

    def atlases(self):
        return [self.partners[0], self.partners[1]] if self.two else [self.map]

    def atlas_depth(self, path):
        if self.two:
            return self.depth if path == self.partners[0] else self.second_depth
        return self.depth

    def job_paths(self):
        return [self.map] + self.partners

    def is_job_path(self, path):
        """The map, a partner, or a picture of the map (its name without extension, '+' and digits)."""
        stem = self.map[:len(self.map) - len(self.map.rpartition("/")[2])] + self.map.rpartition("/")[2].rpartition(".")[0] \
            if "." in self.map.rpartition("/")[2] else self.map
        return path in self.job_paths() or re.fullmatch(re.escape(stem) + r"(\+\d{3,})+\.(bmp|png)", path) is not None

    def fits_rule(self):
        """True when the map's name fits the folder scan's naming rule (tilebatch(1), FILES, "Jobs")."""
        name = self.map.rpartition("/")[2]
        number, dot, extension = name.partition(".")
        if not number.isdigit() or not number.isascii():
            return False
        if not self.two:
            return dot == "." and extension == "bmp"
        if not dot:
            return True
        return extension != "" and "." not in extension and extension.lower() not in ("bmp", "png")

    def found_in_scan(self):
        """The map is a job of a folder scan: its name fits and one of its partners is there."""
        return self.folder and self.map in self.inputs and self.fits_rule() and bool(self.present_partners())

    def present_partners(self):
        return [p for p in self.partners if p in self.inputs]


class Side:
    """One run as the rules see it: report parsed into lines, standard error into lines."""

    def __init__(self, run):
        self.status = run["status"]
        self.out = run["stdout"]
        self.err = run["stderr"].split("\n")
        if self.err and self.err[-1] == "":
            self.err.pop()
        self.files = dict(run["files"])
        report = self.files.pop("report.json", None)
        self.report = None
        if report is not None:
            head, _, body = report.partition("\n")
            self.report_head = head
            # Times were normalised to "seconds":<time>, which is no JSON value.
            body = body.replace('"seconds":<time>', '"seconds":"<time>"')
            self.report = [json.loads(line, object_pairs_hook=list) for line in body.split("\n") if line]

    def same_as(self, other):
        return (self.status == other.status and self.out == other.out and self.err == other.err and
                self.files == other.files and self.report == other.report and
                (self.report is None or self.report_head == other.report_head))


def field(entry, name):
    for key, value in entry:
        if key == name:
            return value
    return None


def escape_field(text):
    """A path as a field of the -n lines (tilebatch/job_lines.h), for the names of these cases."""
    out = []
    for c in text:
        if c == "\t":
            out.append("\\t")
        elif c == "\n":
            out.append("\\n")
        elif c == "\\":
            out.append("\\\\")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("\\x%02x" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def share_keys_digest(keys):
    """FNV-1a 64 over the share keys sorted bytewise, each followed by a newline, in hexadecimal."""
    value = 0xcbf29ce484222325
    for key in sorted(key.encode("utf-8", "surrogateescape") for key in keys):
        for byte in key + b"\n":
            value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % value


# ---- The rules: each returns True when it changed the new side ----

def plan_and_end_lines(case, old, new):
    """The report opens with a plan line and closes with an end line of its counts; each job's line
    gains its -n line as `job` (a file passed over none)."""
    if new.report is None:
        return False
    if any(field(entry, "plan") is not None or field(entry, "end") is not None for entry in old.report or []):
        return False
    if not new.report or field(new.report[0], "plan") is None or field(new.report[-1], "end") is None:
        raise Unexplained("the report does not open with a plan line and close with an end line")
    entries = new.report[1:-1]
    jobs = [entry for entry in entries if field(entry, "status") != "passed over"]
    for i, entry in enumerate(entries):
        job = field(entry, "job")
        if field(entry, "status") == "passed over":
            if job is not None:
                raise Unexplained("a file passed over has a job field")
            continue
        expected = "\t".join(escape_field(path) for path in [field(entry, "map")] + (field(entry, "inputs") or []))
        if job != expected:
            raise Unexplained("a job field is not the map's -n line")
        entries[i] = [(k, v) for k, v in entry if k != "job"]
    # A folder's maps are keyed by their path below it, a file argument by its path as written.
    keys = [field(entry, "map")[len("maps/"):] if case.folder else field(entry, "map") for entry in jobs]
    plan = field(new.report[0], "plan")
    expected_plan = [
        ("version", field(plan, "version")), ("subcommand", "tilejoin2" if case.two else "tilejoin"),
        ("merge", [int(item) for item in case.merge.split(",")] if case.merge is not None else []),
        ("format", case.arguments[case.arguments.index("-f") + 1]), ("output", None), ("recursive", False),
        ("force", False), ("share", 1), ("shares", 1), ("found", len(jobs)), ("jobs", len(jobs)),
        ("digest", share_keys_digest(keys)), ("started", "<time>")]
    if plan != expected_plan or not isinstance(field(plan, "version"), str):
        raise Unexplained("the plan line is not the run's")
    counts = Counter(field(entry, "status") for entry in entries)
    expected_end = [(status, counts[status]) for status in ("converted", "up to date", "failed", "interrupted",
                                                           "passed over")]
    expected_end += [("pictures", sum(len(field(entry, "pictures") or []) for entry in entries)),
                     ("bytes", sum(field(entry, "bytes") or 0 for entry in entries)), ("seconds", "<time>")]
    if field(new.report[-1], "end") != expected_end:
        raise Unexplained("the end line's counts are not the report's")
    new.report = entries
    return True


def atlas_notes(case, old, new):
    """Atlases of fewer than 24 bits: one note line each on standard error, and the report's notes."""
    changed = False
    atlases = case.atlases()
    printed = [line for line in new.err if NOTE.match(line)]
    kept = []
    for line in new.err:
        match = NOTE.match(line)
        if (match and match.group(1) in atlases and match.group(1) in case.inputs and
                int(match.group(2)) < 24 and int(match.group(2)) == case.atlas_depth(match.group(1)) and
                line not in old.err):
            changed = True
            continue
        kept.append(line)
    new.err = kept
    if new.report is None:
        return changed
    # The notes printed are those of the report's lines, each once; a converted map opened all
    # its atlases, so its notes are those of its atlases below 24 bits, in order.
    listed = [note for entry in new.report for note in (field(entry, "notes") or [])]
    if sorted(set(listed)) != sorted(printed):
        raise Unexplained("the notes on standard error are not those of the report")
    for entry in new.report:
        if field(entry, "status") == "converted":
            expected = ["%s: note: a %d-bit atlas; its pixels are taken as stored, not as colours" % (a, case.atlas_depth(a))
                        for a in atlases if case.atlas_depth(a) < 24]
            if field(entry, "notes") != expected:
                raise Unexplained("a converted map's notes are not those of its atlases below 24 bits")
    for i, entry in enumerate(new.report):
        notes = field(entry, "notes")
        if not notes:
            continue
        inputs = [field(entry, "map")] + (field(entry, "inputs") or [])
        for note in notes:
            match = NOTE.match(note)
            if not (match and match.group(1) in inputs and match.group(1) in atlases and
                    int(match.group(2)) == case.atlas_depth(match.group(1)) and int(match.group(2)) < 24):
                raise Unexplained("a note in the report is not one of the map's atlases below 24 bits")
        new.report[i] = [(k, v) for k, v in entry if k != "notes"]
        changed = True
    return changed


def empty_notes_field(case, old, new):
    """The report's lines gain a notes field, empty where the map's atlases have 24 bits or more."""
    if new.report is None or any(field(entry, "notes") is not None for entry in old.report or []):
        return False
    changed = False
    for i, entry in enumerate(new.report):
        if field(entry, "notes") == []:
            new.report[i] = [(k, v) for k, v in entry if k != "notes"]
            changed = True
    return changed


def failure_prefix(case, old, new):
    """Failure lines begin with the map's path unless they begin with one of the job's paths and ': '."""
    if len(new.err) != len(old.err) or old.report is None:
        return False
    changed = False
    prefix = case.map + ": "
    failures = {field(entry, "message") for entry in old.report if field(entry, "status") == "failed"}
    for i, (a, b) in enumerate(zip(old.err, new.err)):
        if a not in failures:
            continue
        if ": " in a and case.is_job_path(a.partition(": ")[0]):
            if b != a:
                raise Unexplained("a failure line that begins with a path of the job was changed")
        elif b == prefix + a:
            new.err[i] = a
            changed = True
        else:
            raise Unexplained("a failure line does not begin with the map's path")
    return changed


def merge_above_65535(case, old, new):
    """A merge item above 65535 is a usage error naming the item as written: exit 2, no report."""
    if case.merge is None:
        return False
    for item in case.merge.split(","):
        if not item or not item.isdigit():
            return False  # the first bad item is not a number: another message
        if int(item) > 65535:
            break
    else:
        return False
    expected = ["--merge: '%s' in '%s' names no layer: layer numbers go from 0 to 65535" % (item, case.merge),
                "Run with --help for more information."]
    if new.status != "exit 2" or new.out != "" or new.err != expected or new.report is not None:
        return False
    files = {name for name, entry in new.files.items() if not entry.startswith("folder")}
    if files != case.inputs or any(new.files[f] != old.files.get(f) for f in case.inputs):
        return False
    # The whole old run stands for what no longer happens.
    new.__dict__.update(copy.deepcopy(old.__dict__))
    return True


def no_partner_files(case, old, new):
    """A map in a folder scan with none of its partner files: passed over, counted, in the report."""
    if not (case.folder and case.map in case.inputs and case.fits_rule() and not case.present_partners()):
        return False
    line = "tilebatch: 1 passed over (no partner files): " + case.map
    if line not in new.err or new.report is None:
        return False
    entry = [("map", case.map), ("inputs", case.partners), ("status", "passed over"),
             ("message", "no partner files"), ("pictures", []), ("bytes", 0), ("seconds", "<time>")]
    matching = [e for e in new.report if e == entry]
    if len(matching) != 1:
        return False
    new.report.remove(entry)
    new.err.remove(line)
    return True


def nothing_found(case, old, new):
    """No job found: one line naming the arguments and the naming rule, exit 1 (was: 0 maps, exit 0)."""
    line = "tilebatch: No %s map in %s (%s)" % ("tilejoin2" if case.two else "tilejoin", case.argument,
                                                NOTHING_RULE[case.two])
    if not (new.status == "exit 1" and new.err[:1] == [line] and old.status == "exit 0" and old.err == [EMPTY_SUMMARY]):
        return False
    if new.report not in ([], None) or case.found_in_scan() or (not case.folder and case.map in case.inputs):
        return False
    new.err = [EMPTY_SUMMARY] + new.err[1:]
    new.status = "exit 0"
    return True


def partner_missing(case, old, new):
    """A tilejoin2 map in a folder scan with one atlas of two: a job that fails on the missing one
    (or with the program's message about the file it reads first); was no job at all."""
    present = case.present_partners()
    if not (case.two and case.found_in_scan() and len(present) == 1):
        return False
    if old.status != "exit 0" or old.err != [EMPTY_SUMMARY] or new.status != "exit 1" or not new.report:
        return False
    entry = new.report[0]
    message = field(entry, "message")
    if not isinstance(message, str):
        return False  # no job's line (a plan line where its set of changes is not chosen)
    missing = [p for p in case.partners if p not in case.inputs][0]
    if not (message == "Could not open %s (No such file or directory)" % missing or
            any(message.startswith(p + ": ") for p in [case.map] + present)):
        return False
    if message.startswith(missing + ": "):
        return False
    if len(new.report) != 1 or field(entry, "status") != "failed" or field(entry, "map") != case.map:
        return False
    shown = message if any(message.startswith(p + ": ") for p in case.job_paths()) else case.map + ": " + message
    summary = "tilebatch: 0 maps converted, 0 up to date, 1 failed; 0 pictures, 0 bytes (0 B) in <time> s"
    if field(entry, "inputs") != case.partners or new.err != [shown, summary, "1 map failed:", shown]:
        return False
    new.report = []
    new.err = [EMPTY_SUMMARY]
    new.status = "exit 0"
    return True


def argument_not_found(case, old, new):
    """An argument that does not exist: an argument error by the name typed, counted, not in the
    report, exit 1 (was: a job that failed to open it)."""
    if case.argument == "maps":
        if case.inputs:
            return False
    elif case.map in case.inputs or case.argument != case.map:
        return False
    line = "tilebatch: No %s map in %s (%s)" % ("tilejoin2" if case.two else "tilejoin", case.argument,
                                                NOTHING_RULE[case.two])
    expected = ["tilebatch: Could not open %s (No such file or directory)" % case.argument, line,
                "tilebatch: 1 argument not found"]
    if new.status != "exit 1" or new.err != expected or new.report != []:
        return False
    if old.status != "exit 1" or old.report is None or len(old.report) != 1 or field(old.report[0], "status") != "failed":
        return False
    message = field(old.report[0], "message")
    summary = "tilebatch: 0 maps converted, 0 up to date, 1 failed; 0 pictures, 0 bytes (0 B) in <time> s"
    if old.err != [message, summary, "1 map failed:", message]:
        return False
    new.__dict__.update(copy.deepcopy(old.__dict__))
    return True


def found_line(case, old, new):
    """A search of more than a second is followed by a line of the maps found, first on standard
    error: as many as the report's plan gives as found."""
    match = [i for i, line in enumerate(new.err) if re.fullmatch(r"tilebatch: found \d+ maps? in <time> s", line)]
    if not match or any(re.fullmatch(r"tilebatch: found \d+ maps? in <time> s", line) for line in old.err):
        return False
    if len(match) != 1 or match[0] != 0:
        raise Unexplained("the line of the maps found is not the first one, or not the only one")
    found = atoll(new.err[0][len("tilebatch: found "):])
    plan = field(new.report[0], "plan") if new.report else None
    expected = field(plan, "found") if plan is not None else None
    if found != expected or new.err[0] != "tilebatch: found %d %s in <time> s" % (found, "map" if found == 1 else "maps"):
        raise Unexplained("the line of the maps found does not give the count of the jobs found")
    del new.err[0]
    return True


# Each rule with its set of changes; they act in this order (the line of the maps found is
# checked against the report's plan line, before that is taken away).
RULES = [
    ("progress-lines", "a line of the maps found after a long search", found_line),
    ("split-reports", "the report's plan and end lines, and job fields", plan_and_end_lines),
    ("batch-safety", "argument not found", argument_not_found),
    ("batch-safety", "merge item above 65535: usage error, exit 2", merge_above_65535),
    ("batch-safety", "atlas notes on stderr and in the report", atlas_notes),
    ("batch-safety", "the report's notes field, empty", empty_notes_field),
    ("batch-safety", "passed over (no partner files)", no_partner_files),
    ("batch-safety", "nothing found: one line, exit 1", nothing_found),
    ("batch-safety", "one atlas of two missing: a failing job", partner_missing),
    ("batch-safety", "failure lines begin with the map's path", failure_prefix),
]


def plan_due(case, old):
    if old.report is not None and not any(field(entry, "plan") is not None for entry in old.report):
        return "the report has no plan line"
    return None


def batch_safety_due(case, old):
    if old.report and any(field(entry, "notes") is None for entry in old.report):
        return "the report has lines without a notes field"
    if case.merge is not None and all(item.isdigit() for item in case.merge.split(",")) and \
            any(int(item) > 65535 for item in case.merge.split(",")):
        return "a merge item above 65535 is no usage error" if old.status != "exit 2" else None
    if case.found_in_scan() or (not case.folder and case.map in case.inputs):
        return "the map is a job but the report has no line for it" if old.report == [] else None
    if case.folder and case.map in case.inputs and case.fits_rule() and \
            not any(field(entry, "status") == "passed over" for entry in old.report or []):
        return "a map with no partner files is not passed over"
    if old.err == [EMPTY_SUMMARY]:
        return "nothing was found, yet the run says 0 maps and ends with 0"
    return None


# The checks of runs alike in both builds, by set of changes. The line after a long search
# depends on the time taken: it is never due.
DUE = [("split-reports", plan_due), ("batch-safety", batch_safety_due)]


def change_due(case, old, changes):
    """For a run that both builds ran alike (recorded with --record-all): why the new one should
    have differed by one of the chosen sets of changes, if it should."""
    for change, due in DUE:
        if change in changes:
            reason = due(case, old)
            if reason:
                return reason
    return None


# Rules that explain the new run as a whole and put the old one in its place.
WHOLE_RUN = {argument_not_found, merge_above_65535}


def main(argv):
    if len(argv) < 2 or argv[1].startswith("-"):
        sys.stderr.write(__doc__)
        return 2
    show = 20
    if "--show" in argv:
        value = argv[argv.index("--show") + 1]
        show = 10 ** 9 if value == "all" else int(value)
    changes = set(CHANGES)
    if "--changes" in argv:
        value = argv[argv.index("--changes") + 1] if argv.index("--changes") + 1 < len(argv) else ""
        changes = set(value.split(","))
        if not value or not changes <= set(CHANGES):
            sys.stderr.write("explain_differences: --changes takes names of sets of changes, among:\n" +
                             "".join("  %s  (%s)\n" % (name, text) for name, text in CHANGES.items()))
            return 2
    rules = [(name, rule) for change, name, rule in RULES if change in changes]
    counts = Counter()
    alike = Counter()
    unexplained = []
    runs = 0
    with open(argv[1], encoding="utf-8") as records:
        for text in records:
            record = json.loads(text)
            case = Case(record)
            old, new = Side(record["old"]), Side(record["new"])
            if not record.get("differs", True):
                # Alike in both builds: unexplained if one of the changes should have shown.
                if record["program"].startswith("tilebatch"):
                    due = change_due(case, old, changes)
                    first = re.sub(r"'[^']*'", "'*'", re.sub(r"\d+", "#", old.err[0] if old.err else ""))
                    alike[record["program"] + ": " + ("CHANGE MISSING, " + due if due else "no change due") + ": " +
                          old.status + ", " + first] += 1
                    if due:
                        unexplained.append((record, [], "an asked-for change is missing: " + due))
                continue
            runs += 1
            used = []
            reason = None
            if record["program"].startswith("tilebatch"):
                try:
                    for name, rule in rules:
                        if rule(case, old, new):
                            used.append(name)
                            if rule in WHOLE_RUN:
                                break  # the new run as a whole stood for the old one
                except Unexplained as error:
                    reason = "%s (rule: %s)" % (error, name)
            if used and reason is None and new.same_as(old):
                for name in used:
                    counts[record["program"] + ": " + name] += 1
            else:
                unexplained.append((record, used, reason))
    missing = sum(1 for _, used, reason in unexplained if reason and reason.startswith("an asked-for change is missing"))
    print("changes between the builds: %s" % ", ".join(name for name in CHANGES if name in changes))
    print("%d differing runs recorded, %d explained, %d unexplained" % (runs, runs - len(unexplained) + missing,
                                                                       len(unexplained) - missing))
    if alike:
        print("\n%d tilebatch runs alike in both builds, %d of them where a change was asked for" % (
            sum(alike.values()), missing))
        for kind, n in sorted(alike.items()):
            print("%8d  %s" % (n, kind))
    print("\nruns explained, by rule (a run may need several):")
    for name, _ in rules:
        for program in ("tilebatch-bmp", "tilebatch-png"):
            print("%8d  %s: %s" % (counts[program + ": " + name], program, name))
    for record, used, reason in unexplained[:show]:
        print("\ncase %d, %s: %s\n  (%s)\n  rules that acted: %s%s" % (
            record["case"], record["program"], record["command"], record["notes"], ", ".join(used) or "none",
            "\n  refused: " + reason if reason else ""))
        for side in ("old", "new"):
            print("  %s: %s" % (side, json.dumps(record[side], ensure_ascii=True)))
    return 0 if not unexplained else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
