#!/usr/bin/env python3
"""compare_engines.py -- the estimates and covariances of two builds of the
plug-in side by side, on every R reference case of tests/reference/glm,
ivar and rcal, each under every covariance code its routine takes.

    python3 tools/compare_engines.py OLD.plugin NEW.plugin [KESTRA_HOST]

Runs each case through the host stand-in (build/release/bin/kestra-host by
default) once with each plug-in and prints, per case, the largest
difference of b and of V relative to the largest magnitude in that matrix,
then the largest over all cases.  A status that differs is listed as such.
It checks that a change of the engine (the order of its sums, its exp and
log) leaves the results where they were; it needs neither R nor the tests.
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Position of the covariance code in each routine's arguments, and the
# codes to run (bootstrap replications come from the stored arguments).
COVARIANCE_ARG = 9
CODES = {
    "glm": ["0", "1", "2", "3", "5", "6", "7"],
    "ivar": ["0", "1", "2", "3", "4"],
    "rcal": ["0", "1", "2", "8", "9"],
}


def zeros(rows, cols):
    return [[0.0] * cols for _ in range(rows)]


def session(kind, case):
    p = case["p"] if "p" in case else len(case["beta"])
    matrices = {"b": zeros(1, p), "V": zeros(p, p)}
    if kind == "rcal":
        px, pz = case["px"], case["pz"]
        matrices["suu"] = case["suu_in"]
        matrices["sxx"] = zeros(px, px)
        matrices["sxz"] = zeros(px, pz) if pz > 0 else zeros(px, 1)
        matrices["szz"] = zeros(pz, pz) if pz > 0 else zeros(1, 1)
        matrices["w"] = [case["w"]]
    commands = []
    for code in CODES[kind]:
        args = list(case["args"])
        args[COVARIANCE_ARG] = code
        if code == "1" and args[10] in ("0", ""):
            args[10] = "20"  # replications for the bootstrap
        commands.append({"args": args})
    return {"data": {"columns": case["variables"]}, "matrices": matrices, "commands": commands}


def run(host, plugin, sess):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(sess, f)
        path = f.name
    try:
        out = subprocess.run([host, "--plugin", plugin, path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)["commands"]


def relative(a, b):
    flat_a = [x for row in a for x in row]
    flat_b = [x for row in b for x in row]
    scale = max([abs(x) for x in flat_a] + [1e-300])
    return max(abs(x - y) for x, y in zip(flat_a, flat_b)) / scale


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    host = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "build/release/bin/kestra-host")
    worst = 0.0
    for kind in ("glm", "ivar", "rcal"):
        folder = os.path.join(ROOT, "tests/reference", kind)
        for name in sorted(os.listdir(folder)):
            case = json.load(open(os.path.join(folder, name)))
            sess = session(kind, case)
            a, b = run(host, old, sess), run(host, new, sess)
            for cmd, x, y in zip(sess["commands"], a, b):
                code = cmd["args"][COVARIANCE_ARG]
                label = "%s/%s code %s" % (kind, name[:-5], code)
                if x["status"] != y["status"]:
                    print("%-50s status %s -> %s" % (label, x["status"], y["status"]))
                    continue
                if x["status"] != "0":
                    continue
                db = relative(x["matrices"]["b"], y["matrices"]["b"])
                dv = relative(x["matrices"]["V"], y["matrices"]["V"])
                worst = max(worst, db, dv)
                print("%-50s b %.1e  V %.1e" % (label, db, dv))
    print("largest relative difference: %.2e" % worst)


if __name__ == "__main__":
    main()
