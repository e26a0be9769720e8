#!/usr/bin/env python3
"""Checks what a job array of tilebatch shares left against a run on one machine.

    check_run.py <maps> <inputs list> <reference> <reference report> <run> [earlier report...]

<maps> is the folder the tasks converted (given to them as it is here), <inputs list> its input
files relative to it (make_maps.py's output), <reference> a copy converted on one machine with
<reference report>. <run> is the tasks' working folder: report-0.json ... report-3.json, task 3's
pictures under out-3 at the maps' paths relative to <maps>. An earlier report is one that a task
wrote before it was cancelled and run again (its "converted" lines count too).

Checks: the final reports share the maps out, each once; across all the reports each map is
converted exactly once; each converted map's pictures are where its task writes them (under out-3
for task 3, beside the map otherwise) and nowhere else; the pictures beside the maps and under
out-3 are together the reference's, byte for byte. Prints each fault; exits 1 on any.
"""
import filecmp
import json
import os
import sys

faults = []


def fault(text):
    faults.append(text)
    if len(faults) <= 20:
        print("check_run: " + text)


def map_lines(path):
    """The report's map lines (its plan and end lines, where it has them, are left out)."""
    with open(path, encoding="utf-8") as report:
        lines = [json.loads(line) for line in report if line.strip()]
    return [line for line in lines if "map" in line]


def relative(path, folder):
    """path below folder, / between its parts; None when it is not below it."""
    rel = os.path.relpath(os.path.abspath(path), os.path.abspath(folder))
    return None if rel.startswith("..") else rel.replace(os.sep, "/")


def files_below(folder, leave_out=frozenset()):
    found = set()
    for top, _, names in os.walk(folder):
        for name in names:
            rel = relative(os.path.join(top, name), folder)
            if rel not in leave_out:
                found.add(rel)
    return found


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    maps, inputs_list, reference, reference_report, run = sys.argv[1:6]
    earlier = sys.argv[6:]
    with open(inputs_list, encoding="utf-8") as listed:
        inputs = frozenset(line.strip() for line in listed if line.strip())

    all_maps = {relative(line["map"], reference) for line in map_lines(reference_report)}
    if not all_maps or any(line["status"] != "converted" for line in map_lines(reference_report)):
        fault("the run on one machine did not convert every map")

    # Each map's task in the final reports, and where each task writes.
    task_of = {}
    reports = [(task, os.path.join(run, "report-%d.json" % task)) for task in range(4)]
    for task, path in reports:
        lines = map_lines(path)
        if not lines:
            fault("%s holds no map" % path)
        for line in lines:
            rel = relative(line["map"], maps)
            if rel in task_of:
                fault("%s is in the shares of tasks %d and %d" % (rel, task_of[rel], task))
            task_of[rel] = task
            if line["status"] not in ("converted", "up to date"):
                fault("%s: %s in %s" % (rel, line["status"], path))
    if set(task_of) != all_maps:
        fault("the tasks' maps are not the data set's: %d missing, %d extra" %
              (len(all_maps - set(task_of)), len(set(task_of) - all_maps)))

    # Each map converted once over every report, its pictures where its task writes them.
    converted = {}
    pictures_beside, pictures_out = set(), set()
    for path in [p for _, p in reports] + earlier:
        for line in map_lines(path):
            if line["status"] != "converted":
                continue
            rel = relative(line["map"], maps)
            converted[rel] = converted.get(rel, 0) + 1
            task = task_of.get(rel)
            for picture in line["pictures"]:
                if task == 3:
                    picture_rel = relative(os.path.join(run, picture), os.path.join(run, "out-3"))
                    pictures_out.add(picture_rel)
                else:
                    picture_rel = relative(picture, maps)
                    pictures_beside.add(picture_rel)
                if picture_rel is None:
                    fault("%s (task %s) wrote %s, not where its task writes" % (rel, task, picture))
    twice = sorted(rel for rel, count in converted.items() if count > 1)
    if twice:
        fault("%d maps converted more than once, as %s" % (len(twice), twice[0]))
    if set(converted) != all_maps:
        fault("%d maps never converted" % len(all_maps - set(converted)))

    # The pictures on disk: those the reports name, the reference's, byte for byte.
    beside = files_below(maps, inputs)
    out = files_below(os.path.join(run, "out-3"))
    expected = files_below(reference, inputs)
    if not out:
        fault("no picture under out-3")
    if beside != pictures_beside:
        fault("beside the maps: %d pictures no report names, %d named missing" %
              (len(beside - pictures_beside), len(pictures_beside - beside)))
    if out != pictures_out:
        fault("under out-3: %d pictures no report names, %d named missing" %
              (len(out - pictures_out), len(pictures_out - out)))
    both = beside & out
    if both:
        fault("%d pictures both beside the maps and under out-3, as %s" % (len(both), sorted(both)[0]))
    if beside | out != expected:
        fault("the pictures are not those of one machine: %d missing, %d extra" %
              (len(expected - (beside | out)), len((beside | out) - expected)))
    differ = [rel for rel in sorted(expected & beside) if not filecmp.cmp(os.path.join(maps, rel),
                                                                         os.path.join(reference, rel), False)]
    differ += [rel for rel in sorted(expected & out) if not filecmp.cmp(os.path.join(run, "out-3", rel),
                                                                       os.path.join(reference, rel), False)]
    if differ:
        fault("%d pictures differ from one machine's, as %s" % (len(differ), differ[0]))

    if faults:
        sys.exit(1)
    print("check_run: %d maps, %d pictures (%d under out-3) as on one machine, each map converted once" %
          (len(all_maps), len(expected), len(out)))


if __name__ == "__main__":
    main()
