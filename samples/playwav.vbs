' playwav.vbs: plays a WAV file through the tavelstrom control.
'
'     cscript //nologo playwav.vbs music.wav
'
' The media library's WaveReader reads the file as data blocks, SendData
' queues them, and the control converts each block to its output format
' (44100 Hz, 2 channels, 16-bit unless audioFormat says otherwise) and plays
' it. The control's events do the pacing where the script host connects them
' (WScript.ConnectObject): OnRequest asks for more data and OnStopPlay says
' that everything sent has been played. Where the host cannot connect them,
' the script keeps the queue filled and watches the play position itself.
' It pauses with WScript.Sleep where the host has it, and waits on the clock
' where not (Wine's cscript has no Sleep). Either way it prints one line at
' the end:
'
'     played 2000 ms of music.wav (events)
'
' When it cannot play, it says why and exits with a code that tells what
' failed (the codes of the SDK's player, tavelplay):
'
'     2  bad command line
'     3  the file cannot be read (missing, not a playable WAV)
'     4  the media library or the control is not registered for this
'        script host's architecture
'     5  the audio cannot be played (no output device, the device failed)
'
' Objects are assigned with Set, properties that take one too:
' "Set player.audioFormat = format" (see docs/control.md).
Option Explicit

Const QueueMs = 500      ' keep about half a second queued in the control
Const BlockMs = 100      ' one data block: a tenth of a second
Const PollMs = 50        ' how often the script looks
Const EventWaitS = 2     ' events that have not come by then will not come
Const ExitUsage = 2, ExitFile = 3, ExitNotInstalled = 4, ExitDevice = 5

Dim path, reader, player, blockFrames, fileEnded, finished, listening
Dim requests, lastTimeMs, startedAt

If WScript.Arguments.Count <> 1 Then
    WScript.Echo "usage: cscript //nologo playwav.vbs FILE.wav"
    WScript.Quit ExitUsage
End If
path = WScript.Arguments(0)

Set reader = Create("tavelmedia.WaveReader")
On Error Resume Next
reader.Open path
If Err.Number <> 0 Then Die "cannot play " & path, ExitFile
On Error GoTo 0
blockFrames = reader.Format.SampleRate * BlockMs \ 1000
If blockFrames < 1 Then blockFrames = 1

Set player = Create("tavelstrom.RIRevuvu2")
fileEnded = False
finished = False
requests = 0
lastTimeMs = -1

' Handlers are Subs named after the prefix and the event. The host raises
' error 445 (or another) when it cannot connect events at all.
On Error Resume Next
WScript.ConnectObject player, "player_"
listening = (Err.Number = 0)
Err.Clear
On Error GoTo 0

On Error Resume Next
player.StartPlay
If Err.Number <> 0 Then Die "cannot start playback", ExitDevice
On Error GoTo 0
' The first block creates the ring buffer and fills its start: half a second,
' so that the ring has enough before the first refill comes.
SendBlock blockFrames * QueueMs \ BlockMs
Feed
startedAt = Timer

Do Until finished
    Nap PollMs
    ' A device that stops playing for good ends the run by itself.
    If Not player.IsStarted Then Die "the device stopped playing", ExitDevice
    If listening Then
        ' Connected, but a host that delivers nothing is not waited for.
        If requests = 0 And Elapsed() > EventWaitS Then listening = False
    Else
        Feed
        If fileEnded Then finished = PlayedOut()
    End If
Loop

' The play position runs a little ahead of what the listener hears (the
' sound system's own buffers): let that play before the device is closed.
Nap 300
If listening Then WScript.DisconnectObject player
player.StopPlay
reader.Close
If listening Then
    WScript.Echo "played " & Round(player.CurrentTime) & " ms of " & path & " (events)"
Else
    WScript.Echo "played " & Round(player.CurrentTime) & " ms of " & path & " (polling)"
End If

' OnRequest: the control wants data. Called on the control's own thread; it
' may call back into the control.
Sub player_OnRequest()
    requests = requests + 1
    Feed
End Sub

' OnStopPlay: every frame sent so far has been played. Before the end of the
' file that only means the data came too late; after it, playback is over.
Sub player_OnStopPlay()
    If fileEnded Then finished = True
End Sub

' Sends blocks until about QueueMs is queued or the file has ended.
Sub Feed()
    Do While Not fileEnded
        If player.BufferDuration >= QueueMs Then Exit Sub
        SendBlock blockFrames
    Loop
End Sub

Sub SendBlock(frames)
    Dim block
    On Error Resume Next
    Set block = reader.Read(frames)
    If Err.Number <> 0 Then Die "cannot read " & path, ExitFile
    If block.Size = 0 Then
        fileEnded = True
        Exit Sub
    End If
    player.SendData block
    If Err.Number <> 0 Then Die "playback failed", ExitDevice
End Sub

' Says what failed, with the description and code of the error in Err, and
' ends the script with the code given.
Sub Die(what, code)
    Dim text
    text = "playwav: " & what
    If Err.Number <> 0 Then text = text & ": " & Err.Description & " (0x" & Hex(Err.Number) & ")"
    WScript.Echo text
    WScript.Quit code
End Sub

' A class that cannot be created is not registered for this host's
' architecture (a 64-bit host needs the x64 DLLs, a 32-bit one the x86 DLLs).
Function Create(progId)
    On Error Resume Next
    Set Create = CreateObject(progId)
    If Err.Number <> 0 Then Die "cannot create " & progId & " (register tavelmedia.dll and tavelstrom.dll " & _
        "of this script host's architecture with regsvr32, see README.md)", ExitNotInstalled
End Function

' Without events: everything has been played once nothing is queued and the
' play position no longer moves (it never passes what was written).
Function PlayedOut()
    Dim nowMs
    nowMs = player.CurrentTime
    PlayedOut = (player.BufferDuration = 0 And nowMs = lastTimeMs)
    lastTimeMs = nowMs
End Function

' Seconds since playback started, across midnight too.
Function Elapsed()
    Elapsed = Timer - startedAt
    If Elapsed < 0 Then Elapsed = Elapsed + 86400
End Function

' WScript.Sleep where the script host has it; where it raises an error (Wine's
' cscript has no Sleep), a wait on the clock, across midnight too.
Sub Nap(ms)
    Dim t0, passed
    On Error Resume Next
    WScript.Sleep ms
    If Err.Number = 0 Then Exit Sub
    Err.Clear
    On Error GoTo 0
    t0 = Timer
    Do
        passed = Timer - t0
        If passed < 0 Then passed = passed + 86400
    Loop While passed < ms / 1000
End Sub
