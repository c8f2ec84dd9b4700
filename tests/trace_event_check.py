# Strict check of a Trace Event Format document, as the tests of tvx_export
# run it: python3 trace_event_check.py FILE [--gzip]
# Parses with Python's json module, refusing NaN/Infinity and repeated keys,
# then checks every event against what its phase needs, that slices nest per
# thread and that every flow start has exactly one end. Prints one line of
# JSON with counts on success; exits 1 naming the first fault.
import collections, gzip, json, sys

def fail(text):
    print("FAULT: " + text)
    sys.exit(1)

def no_constants(name):
    fail("non-standard number " + name)

def unique_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        fail("repeated key in object: %r" % keys)
    return dict(pairs)

path = sys.argv[1]
opener = gzip.open if "--gzip" in sys.argv else open
with opener(path, "rb") as f:
    raw = f.read()
try:
    doc = json.loads(raw.decode("utf-8"), parse_constant=no_constants, object_pairs_hook=unique_keys)
except (ValueError, UnicodeDecodeError) as e:
    fail("not JSON: %s" % e)
if not isinstance(doc, dict) or not isinstance(doc.get("traceEvents"), list):
    fail("no traceEvents array")

def number(e, key):
    v = e.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        fail("event without numeric %s: %r" % (key, e))
    return v

need = {"M": ("name", "pid", "args"), "X": ("name", "pid", "tid", "ts", "dur"),
        "s": ("name", "cat", "id", "pid", "tid", "ts"), "f": ("name", "cat", "id", "pid", "tid", "ts", "bp"),
        "C": ("name", "pid", "ts", "args")}
counts = collections.Counter()
slices = collections.defaultdict(list)
flows = {}
processes, threads, collectives, counters = set(), set(), 0, set()
for e in doc["traceEvents"]:
    ph = e.get("ph")
    if ph not in need:
        fail("unknown phase: %r" % e)
    for key in need[ph]:
        if key not in e:
            fail("%s event without %s: %r" % (ph, key, e))
    counts[ph] += 1
    if ph == "M":
        if e["name"] in ("process_name", "thread_name") and not isinstance(e["args"].get("name"), str):
            fail("metadata without a name: %r" % e)
        if e["name"] == "process_name":
            processes.add(e["pid"])
        if e["name"] == "thread_name":
            threads.add((e["pid"], e["tid"]))
    elif ph == "X":
        ts, dur = number(e, "ts"), number(e, "dur")
        if dur < 0:
            fail("negative duration: %r" % e)
        slices[(e["pid"], e["tid"])].append((ts, dur, e["name"]))
        if e.get("cat") == "collective":
            collectives += 1
    elif ph in "sf":
        number(e, "ts")
        key = (e["cat"], e["id"])
        end = flows.setdefault(key, {"s": 0, "f": 0})
        end[ph] += 1
    elif ph == "C":
        number(e, "ts")
        if not e["args"] or not all(isinstance(v, (int, float)) for v in e["args"].values()):
            fail("counter without numeric values: %r" % e)
        counters.add((e["pid"], e["name"]))
for key, ends in flows.items():
    if ends != {"s": 1, "f": 1}:
        fail("flow %r has %d starts and %d ends" % (key, ends["s"], ends["f"]))
# Slices nest per thread: sorted by start (longer first), each lies inside the
# open one or begins at or after its end. Times are in microseconds with three
# decimals, so ends are compared with a nanosecond of slack.
for thread, spans in slices.items():
    if thread not in threads:
        fail("slices on thread %r, which has no thread_name" % (thread,))
    spans.sort(key=lambda s: (s[0], -s[1]))
    stack = []
    for ts, dur, name in spans:
        end = ts + dur
        while stack and ts >= stack[-1][1] - 1e-3:
            stack.pop()
        if stack and end > stack[-1][1] + 1e-3:
            fail("slice %s [%f, %f] on %r overlaps %s ending at %f" % (name, ts, end, thread, stack[-1][2], stack[-1][1]))
        stack.append((ts, end, name))
print(json.dumps({"X": counts["X"], "M": counts["M"], "flows": len(flows), "C": counts["C"],
                  "processes": len(processes), "threads": len(threads), "collectives": collectives,
                  "counter_tracks": len(counters)}))
