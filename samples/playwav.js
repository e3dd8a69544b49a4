// playwav.js: plays a WAV file through the tavelstrom control.
//
//     cscript //nologo playwav.js music.wav
//
// The media library's WaveReader reads the file as data blocks, SendData
// queues them, and the control converts each block to its output format
// (44100 Hz, 2 channels, 16-bit unless audioFormat says otherwise) and plays
// it. The control's events do the pacing where the script host connects them
// (WScript.ConnectObject): OnRequest asks for more data and OnStopPlay says
// that everything sent has been played. Where the host cannot connect them,
// the script keeps the queue filled and watches the play position itself.
// It pauses with WScript.Sleep where the host has it, and waits on the clock
// where not (Wine's cscript has no Sleep). Either way it prints one line at
// the end:
//
//     played 2000 ms of music.wav (events)
//
// When it cannot play, it says why and exits with a code that tells what
// failed (the codes of the SDK's player, tavelplay):
//
//     2  bad command line
//     3  the file cannot be read (missing, not a playable WAV)
//     4  the media library or the control is not registered for this
//        script host's architecture
//     5  the audio cannot be played (no output device, the device failed)
//
// Only properties of type LONG and DOUBLE are used: JScript has no 64-bit
// integers, so CurrentSample and SamplesSend (LONGLONG) are left to other
// languages.

var QUEUE_MS = 500;      // keep about half a second queued in the control
var BLOCK_MS = 100;      // one data block: a tenth of a second
var POLL_MS = 50;        // how often the script looks
var EVENT_WAIT_MS = 2000; // events that have not come by then will not come

var EXIT_USAGE = 2, EXIT_FILE = 3, EXIT_NOT_INSTALLED = 4, EXIT_DEVICE = 5;

// Says what failed, with the error's own description and code, and ends the
// script with `code`.
function die(what, e, code) {
    var text = "playwav: " + what;
    if (e) text += ": " + (e.description ? e.description + " " : "") + "(0x" + (e.number >>> 0).toString(16) + ")";
    WScript.Echo(text);
    WScript.Quit(code);
}

// A class that cannot be created is not registered for this host's
// architecture (a 64-bit host needs the x64 DLLs, a 32-bit one the x86 DLLs).
function create(progId) {
    try {
        return new ActiveXObject(progId);
    } catch (e) {
        die("cannot create " + progId + " (register tavelmedia.dll and tavelstrom.dll of this script host's " +
            "architecture with regsvr32, see README.md)", e, EXIT_NOT_INSTALLED);
    }
}

if (WScript.Arguments.length !== 1) {
    WScript.Echo("usage: cscript //nologo playwav.js FILE.wav");
    WScript.Quit(EXIT_USAGE);
}
var path = WScript.Arguments(0);

var reader = create("tavelmedia.WaveReader");
try {
    reader.Open(path);
} catch (e) {
    die("cannot play " + path, e, EXIT_FILE);
}
var blockFrames = Math.max(1, Math.floor(reader.Format.SampleRate * BLOCK_MS / 1000));

var player = create("tavelstrom.RIRevuvu2");
var fileEnded = false;
var finished = false;
var requests = 0;
var lastTimeMs = -1;

// Handlers are functions named after the prefix and the event. The host
// throws (error 445, or another) when it cannot connect events at all.
var listening = true;
try {
    WScript.ConnectObject(player, "player_");
} catch (e) {
    listening = false;
}

// OnRequest: the control wants data. Called on the control's own thread; it
// may call back into the control.
function player_OnRequest() {
    requests++;
    feed();
}

// OnStopPlay: every frame sent so far has been played. Before the end of the
// file that only means the data came too late; after it, playback is over.
function player_OnStopPlay() {
    if (fileEnded) finished = true;
}

function sendBlock(frames) {
    var block;
    try {
        block = reader.Read(frames);
    } catch (e) {
        die("cannot read " + path, e, EXIT_FILE);
    }
    if (block.Size === 0) {
        fileEnded = true;
        return;
    }
    try {
        player.SendData(block);
    } catch (e) {
        die("playback failed", e, EXIT_DEVICE);
    }
}

// Sends blocks until about QUEUE_MS is queued or the file has ended.
function feed() {
    while (!fileEnded && player.BufferDuration < QUEUE_MS) sendBlock(blockFrames);
}

// Without events: everything has been played once nothing is queued and the
// play position no longer moves (it never passes what was written).
function playedOut() {
    var nowMs = player.CurrentTime;
    var out = player.BufferDuration === 0 && nowMs === lastTimeMs;
    lastTimeMs = nowMs;
    return out;
}

try {
    player.StartPlay();
} catch (e) {
    die("cannot start playback", e, EXIT_DEVICE);
}
// The first block creates the ring buffer and fills its start: half a
// second, so that the ring has enough before the first refill comes.
sendBlock(blockFrames * QUEUE_MS / BLOCK_MS);
feed();
var startedAt = new Date().getTime();

while (!finished) {
    nap(POLL_MS);
    // A device that stops playing for good ends the run by itself.
    if (!player.IsStarted()) die("the device stopped playing", null, EXIT_DEVICE);
    if (listening) {
        // Connected, but a host that delivers nothing is not waited for.
        if (requests === 0 && new Date().getTime() - startedAt > EVENT_WAIT_MS) listening = false;
    } else {
        feed();
        if (fileEnded) finished = playedOut();
    }
}

// The play position runs a little ahead of what the listener hears (the
// sound system's own buffers): let that play before the device is closed.
nap(300);
if (listening) WScript.DisconnectObject(player);
player.StopPlay();
reader.Close();
WScript.Echo("played " + Math.round(player.CurrentTime) + " ms of " + path +
             (listening ? " (events)" : " (polling)"));

// WScript.Sleep where the script host has it; where it raises an error (Wine's
// cscript has no Sleep), a wait on the clock.
function nap(ms) {
    try {
        WScript.Sleep(ms);
        return;
    } catch (e) {
    }
    var end = new Date().getTime() + ms;
    while (new Date().getTime() < end) {
    }
}
