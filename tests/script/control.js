// The control as a JScript host sees it: created by the ProgID given as the
// only argument, every property read and set through late binding, and the
// error a second StartPlay raises.
//
// Prints one line per check, "ok <name>" or "FAIL <name>: <why>", and "done"
// as its last line; run_script.sh judges the output, since cscript exits 0
// whatever happened inside the script.

var progId = WScript.Arguments(0);
var E_NOTIMPL = 0x80004001;

function pass(name) { WScript.Echo("ok " + name); }
function fail(name, why) { WScript.Echo("FAIL " + name + ": " + why); }
function hex(n) { return "0x" + (n >>> 0).toString(16); }
function describe(e) { return "exception " + hex(e.number) + " (" + e.description + ")"; }

// Runs `read`, then judges its value with `good`; an exception fails.
function check(name, read, good) {
    var v;
    try {
        v = read();
    } catch (e) {
        fail(name, describe(e));
        return;
    }
    if (good(v)) pass(name);
    else fail(name, "got " + typeof v + " " + v);
}

function equals(want) {
    return function (v) { return typeof v === typeof want && v === want; };
}

// A LONGLONG property. The read itself must succeed. Wine's JScript keeps
// a VT_I8 result as an opaque value that every conversion (Number, String,
// typeof, arithmetic) rejects with E_NOTIMPL, and that is not even equal to
// itself; the same values are checked from VBScript. Should the engine learn
// to convert VT_I8, the value is judged here too.
function check64(name, read, want) {
    var v, n;
    try {
        v = read();
    } catch (e) {
        fail(name, describe(e));
        return;
    }
    try {
        n = Number(v);
    } catch (e) {
        if ((e.number >>> 0) === E_NOTIMPL) pass(name + " (read; this JScript cannot convert VT_I8)");
        else fail(name, "converting: " + describe(e));
        return;
    }
    if (n === want) pass(name);
    else fail(name, "got " + n);
}

// A call that must not raise.
function succeeds(name, call) {
    try {
        call();
        pass(name);
    } catch (e) {
        fail(name, describe(e));
    }
}

// A call that must raise `number`.
function raises(name, call, number) {
    try {
        call();
        fail(name, "no exception");
    } catch (e) {
        if ((e.number >>> 0) === (number >>> 0)) pass(name);
        else fail(name, describe(e) + ", want " + hex(number));
    }
}

var p = null;
try {
    p = new ActiveXObject(progId);
    pass("create");
} catch (e) {
    fail("create", describe(e));
}

if (p) {
    // ------------------------------------------------------------ defaults
    var count = 0;
    check("DevicesCount", function () { count = p.DevicesCount; return count; },
          function (v) { return typeof v === "number" && v >= 1; });
    check("DeviceName(0)", function () { return p.DeviceName(0); }, equals("Primary Sound Driver"));
    // Out of range gives a null BSTR, which JScript shows as an empty string.
    check("DeviceName(-1)", function () { return p.DeviceName(-1); }, equals(""));
    check("DeviceName(DevicesCount)", function () { return p.DeviceName(count); }, equals(""));
    check("CurentDevice", function () { return p.CurentDevice; }, equals(-1));
    check("DSBufferSize", function () { return p.DSBufferSize; }, equals(1000));
    check("RequestInterval", function () { return p.RequestInterval; }, equals(50));
    // JScript turns every VARIANT_BOOL into true or false, so the stored 1
    // shows as true here; the early-bound tests see the 1 itself.
    check("RequestEnabled", function () { return p.RequestEnabled; }, equals(true));
    check("LevelDynamicRange", function () { return p.LevelDynamicRange; }, equals(2));
    check("LevelTimeRange", function () { return p.LevelTimeRange; }, equals(20));
    check("Volume", function () { return p.Volume; }, equals(0));
    check("VolumeBalance", function () { return p.VolumeBalance; }, equals(0));
    check("SampleRate", function () { return p.SampleRate; }, equals(44100));
    check("Channels", function () { return p.Channels; }, equals(2));
    check("SampleSize", function () { return p.SampleSize; }, equals(16));
    check("IsStarted", function () { return p.IsStarted(); }, equals(false));
    check64("WindowHandle", function () { return p.WindowHandle; }, 0);
    check64("CurrentSample", function () { return p.CurrentSample; }, 0);
    check("CurrentTime", function () { return p.CurrentTime; }, equals(0));
    check("BufferDuration", function () { return p.BufferDuration; }, equals(0));
    check64("SamplesSend", function () { return p.SamplesSend; }, 0);
    check("GetChannelLevel(0)", function () { return p.GetChannelLevel(0); }, equals(0));
    check("GetChannelLevel(5)", function () { return p.GetChannelLevel(5); }, equals(0));
    // VT_EMPTY is undefined in JScript.
    check("GetParam", function () { return p.GetParam("x"); }, equals(undefined));

    // ------------------------------------------------------------ setters
    var cases = [
        // name, property, value put, value read back
        ["DSBufferSize 5", "DSBufferSize", 5, 10],
        ["DSBufferSize 100000", "DSBufferSize", 100000, 100000],
        ["CurentDevice 99", "CurentDevice", 99, count - 1],
        ["CurentDevice -5", "CurentDevice", -5, -1],
        ["CurentDevice 0", "CurentDevice", 0, 0],
        // Clamped to 0 at most; without a ring buffer it reads 0 whatever was stored.
        ["Volume 100", "Volume", 100, 0],
        ["Volume -2000", "Volume", -2000, 0],
        ["VolumeBalance 500", "VolumeBalance", 500, 0],
        ["RequestInterval 10", "RequestInterval", 10, 10],
        ["RequestInterval -1", "RequestInterval", -1, -1],
        // Back to the default: what the request timer makes of -1 is not
        // this script's business.
        ["RequestInterval 50", "RequestInterval", 50, 50],
        // The script's 5 reaches the control already coerced to VARIANT_TRUE.
        ["RequestEnabled 5", "RequestEnabled", 5, true],
        ["RequestEnabled false", "RequestEnabled", false, false],
        ["RequestEnabled true", "RequestEnabled", true, true],
        ["LevelDynamicRange -3", "LevelDynamicRange", -3, -3],
        ["LevelTimeRange 7", "LevelTimeRange", 7, 7]
    ];
    for (var i = 0; i < cases.length; i++) {
        (function (c) {
            check(c[0], function () { p[c[1]] = c[2]; return p[c[1]]; }, equals(c[3]));
        })(cases[i]);
    }
    // WindowHandle cannot be read back here (VT_I8, see check64): the puts
    // must be accepted on their own, the reads are judged like the defaults.
    succeeds("put WindowHandle 2^32+5", function () { p.WindowHandle = 4294967301; });
    check64("WindowHandle 2^32+5", function () { return p.WindowHandle; }, 5);
    succeeds("put WindowHandle 0", function () { p.WindowHandle = 0; });
    check64("WindowHandle 0", function () { return p.WindowHandle; }, 0);
    succeeds("SetParam", function () { p.SetParam("x", 5); });
    check("GetParam after SetParam", function () { return p.GetParam("x"); }, equals(undefined));
    check("SampleRate after setters", function () { return p.SampleRate; }, equals(44100));

    // ------------------------------------------------------------ the format object
    // A format object is assigned as any value; null is refused with
    // E_INVALIDARG and leaves the format as it was.
    var f = new ActiveXObject("tavelmedia.AudioFormat");
    f.SampleRate = 22050; f.Channels = 1; f.BitsPerSample = 8;
    check("audioFormat = format object", function () { p.audioFormat = f; return p.SampleRate; }, equals(22050));
    raises("audioFormat = null", function () { p.audioFormat = null; }, 0x80070057);
    check("audioFormat unchanged by null", function () { return p.SampleRate; }, equals(22050));
    f.SampleRate = 44100; f.Channels = 2; f.BitsPerSample = 16;
    check("audioFormat back", function () { p.audioFormat = f; return p.SampleRate; }, equals(44100));
    f = null;

    // ------------------------------------------------------------ misspelt and hidden members
    // Wine's JScript reads a name the object does not know as undefined
    // instead of raising 438 as VBScript does; a put of it raises the
    // dispatch error DISP_E_UNKNOWNNAME.
    check("get CurrentDevice", function () { return p.CurrentDevice; }, equals(undefined));
    raises("put CurrentDevice", function () { p.CurrentDevice = 0; }, 0x80020006);
    // DSRequest and DSNotify are restricted: the type information resolves
    // their names, but its Invoke refuses to call them (DISP_E_MEMBERNOTFOUND).
    raises("DSRequest", function () { p.DSRequest(); }, 0x80020003);
    raises("DSNotify", function () { p.DSNotify(); }, 0x80020003);

    // ------------------------------------------------------------ playing
    succeeds("StartPlay", function () { p.StartPlay(); });
    check("IsStarted while playing", function () { return p.IsStarted(); }, equals(true));
    try {
        p.StartPlay();
        fail("second StartPlay", "no exception");
    } catch (e) {
        // JScript's exception carries the code and the description of the
        // control's error object; it has no source.
        if ((e.number & 0xFFFFFFFF) === (0x80040301 & 0xFFFFFFFF)) pass("second StartPlay number");
        else fail("second StartPlay number", hex(e.number));
        if (e.description === "Busy error.") pass("second StartPlay description");
        else fail("second StartPlay description", e.description);
        if (e.message === "Busy error.") pass("second StartPlay message");
        else fail("second StartPlay message", e.message);
    }
    check("IsStarted after Busy error", function () { return p.IsStarted(); }, equals(true));
    succeeds("StopPlay", function () { p.StopPlay(); });
    check("IsStarted after StopPlay", function () { return p.IsStarted(); }, equals(false));
    succeeds("StopPlay when stopped", function () { p.StopPlay(); });
    p = null;
}
WScript.Echo("done");
