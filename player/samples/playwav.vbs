' Plays a WAV file through the tavelstrom control from a script:
'
'     cscript //nologo playwav.vbs music.wav
'
' The media library's WaveReader reads the file as data blocks, SendData
' queues them, and the script keeps about half a second queued until the file
' ends, then waits until everything sent has been played. The control
' converts every block to its output format (44100 Hz, 2 channels, 16-bit by
' default). Prints "played N frames" at the end, or the error.
Option Explicit

Dim path, reader, player, block, blockFrames, sent
If WScript.Arguments.Count <> 1 Then
    WScript.Echo "usage: cscript //nologo playwav.vbs FILE.wav"
    WScript.Quit 2
End If
path = WScript.Arguments(0)

Set reader = CreateObject("tavelmedia.WaveReader")
reader.Open path
Set player = CreateObject("tavelstrom.RIRevuvu2")

' Frames per block: a tenth of a second at the file's rate.
blockFrames = reader.Format.SampleRate \ 10
If blockFrames < 1 Then blockFrames = 1

player.StartPlay
' The first block starts the ring buffer: give it half a second.
Set block = reader.Read(blockFrames * 5)
Do While block.Size > 0
    player.SendData block
    ' Keep about half a second queued; the control plays it meanwhile.
    Do While player.BufferDuration > 500
        Nap 20
    Loop
    Set block = reader.Read(blockFrames)
Loop
' Everything sent has been played when the frames played reach the frames sent.
sent = player.SamplesSend
Do While player.CurrentSample < sent
    Nap 20
Loop
' The sound server plays what DirectSound has handed on a little later.
Nap 300
player.StopPlay
reader.Close
WScript.Echo "played " & sent & " frames"

' WScript.Sleep where the script host has it; Wine's does not, so wait on
' the clock there.
Sub Nap(ms)
    Dim t0
    On Error Resume Next
    WScript.Sleep ms
    If Err.Number = 0 Then Exit Sub
    Err.Clear
    On Error GoTo 0
    t0 = Timer
    Do While Timer >= t0 And Timer - t0 < ms / 1000
    Loop
End Sub
