#!/usr/bin/env python3
"""Checks what a job array of tilebatch shares left against a run on one machine.

    check_run.py <maps> <inputs list> <reference> <reference report> <run> <outputs> [earlier report...]

<maps> is the folder the tasks converted (given to them as it is here), <inputs list> its input
files relative to it (make_maps.py's output), <reference> a copy converted on one machine with
<reference report>. <run> is the tasks' working folder, with report-0.json ... report-3.json;
<outputs> the tasks' -o folders below it, comma-separated, an empty one for a task that writes
beside the maps (array_task.sh). An earlier report is one that a task wrote before it was
cancelled and run again (its "converted" lines count too).

Checks: the final reports share the maps out, each once; across all the reports each map is
converted exactly once; each converted map's pictures are where its task writes them, at the
map's path relative to <maps>, and nowhere else; all the pictures, beside the maps and under the
-o folders, are the reference's, each in one place, byte for byte. Prints each fault; exits 1 on
any.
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
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    maps, inputs_list, reference, reference_report, run = sys.argv[1:6]
    outputs = (sys.argv[6] + ",").split(",")[:4]
    earlier = sys.argv[7:]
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
    named = {}  # the pictures the reports name: by output folder ("" beside the maps)
    for path in [p for _, p in reports] + earlier:
        for line in map_lines(path):
            if line["status"] != "converted":
                continue
            rel = relative(line["map"], maps)
            converted[rel] = converted.get(rel, 0) + 1
            output = outputs[task_of[rel]] if rel in task_of else ""
            for picture in line["pictures"]:
                picture_rel = (relative(os.path.join(run, picture), os.path.join(run, output)) if output
                               else relative(picture, maps))
                if picture_rel is None:
                    fault("%s (task %s) wrote %s, not where its task writes" % (rel, task_of.get(rel), picture))
                named.setdefault(output, set()).add(picture_rel)
    twice = sorted(rel for rel, count in converted.items() if count > 1)
    if twice:
        fault("%d maps converted more than once, as %s" % (len(twice), twice[0]))
    if set(converted) != all_maps:
        fault("%d maps never converted" % len(all_maps - set(converted)))

    # The pictures on disk: those the reports name, each in one place, the reference's, byte for
    # byte.
    expected = files_below(reference, inputs)
    found = {"": files_below(maps, inputs)}
    folder_of = {"": maps}
    for output in set(outputs) - {""}:
        folder_of[output] = os.path.join(run, output)
        found[output] = files_below(folder_of[output])
        if not found[output]:
            fault("no picture under %s" % output)
    seen = {}
    for output, pictures in sorted(found.items()):
        where = output or "beside the maps"
        if pictures != named.get(output, set()):
            fault("%s: %d pictures no report names, %d named missing" %
                  (where, len(pictures - named.get(output, set())), len(named.get(output, set()) - pictures)))
        for rel in sorted(pictures):
            if rel in seen:
                fault("%s both %s and %s" % (rel, seen[rel], where))
            seen[rel] = where
            if rel in expected and not filecmp.cmp(os.path.join(folder_of[output], rel),
                                                    os.path.join(reference, rel), False):
                fault("%s (%s) differs from one machine's" % (rel, where))
    if set(seen) != expected:
        fault("the pictures are not those of one machine: %d missing, %d extra" %
              (len(expected - set(seen)), len(set(seen) - expected)))

    if faults:
        sys.exit(1)
    print("check_run: %d maps, %d pictures as on one machine (%s), each map converted once" %
          (len(all_maps), len(expected), ", ".join("%d %s" % (len(pictures), output and "under " + output or "beside the maps")
                                                   for output, pictures in sorted(found.items()) if pictures)))


if __name__ == "__main__":
    main()
