' One script host of one architecture in a prefix where both the 32-bit and
' the 64-bit DLLs are registered: the host is the one asked for, its registry
' view names its own architecture's DLLs, and the control and the media
' library's objects are created from it and work.
'
'   twin.vbs ARCH HOST CONTROL_DLL MEDIA_DLL
'
' Prints "ok <name>" or "FAIL <name>: <why>" per check and "done" last, for
' run_script.sh.
Option Explicit
On Error Resume Next

Dim wantArch, wantHost, wantControl, wantMedia, shell, got, p, f, id
wantArch = WScript.Arguments(0)
wantHost = WScript.Arguments(1)
wantControl = WScript.Arguments(2)
wantMedia = WScript.Arguments(3)

Sub Check(name, ok, why)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & name & ": error " & Err.Number & " (" & Err.Description & ")"
        Err.Clear
    ElseIf ok Then
        WScript.Echo "ok " & name
    Else
        WScript.Echo "FAIL " & name & ": " & why
    End If
End Sub

Function Same(a, b)
    Same = (LCase(CStr(a)) = LCase(CStr(b)))
End Function

Set shell = CreateObject("WScript.Shell")
got = shell.Environment("PROCESS")("PROCESSOR_ARCHITECTURE")
Check "host architecture", got = wantArch, "got " & got & ", want " & wantArch
Check "host program", Same(WScript.FullName, wantHost), "got " & WScript.FullName & ", want " & wantHost

got = shell.RegRead("HKCR\CLSID\{6284D5D4-878F-403D-B2E6-6D8120C51784}\InprocServer32\")
Check "control registered in this view", Same(got, wantControl), "got " & got & ", want " & wantControl
id = shell.RegRead("HKCR\tavelmedia.AudioFormat\CLSID\")
got = shell.RegRead("HKCR\CLSID\" & id & "\InprocServer32\")
Check "media library registered in this view", Same(got, wantMedia), "got " & got & ", want " & wantMedia

Set p = CreateObject("tavelstrom.RIRevuvu2")
Check "control created", IsObject(p), "no object"
Check "control answers through its type library", p.SampleRate = 44100 And p.Channels = 2 And p.DSBufferSize = 1000, _
    "SampleRate " & p.SampleRate & ", Channels " & p.Channels & ", DSBufferSize " & p.DSBufferSize
p.RequestInterval = 20
Check "control property set and read back", p.RequestInterval = 20, "RequestInterval " & p.RequestInterval
Set p = Nothing
Set p = CreateObject("tavelstrom.RIRevuvu2.1")
Check "control created by the versioned ProgID", IsObject(p), "no object"

Set f = CreateObject("tavelmedia.AudioFormat")
f.SampleRate = 22050
f.Channels = 1
f.BitsPerSample = 8
Check "media format object", f.SampleRate = 22050 And f.Channels = 1 And f.BitsPerSample = 8, _
    "got " & f.SampleRate & "/" & f.Channels & "/" & f.BitsPerSample
Set p.audioFormat = f
Check "control takes the media library's format", p.SampleRate = 22050 And p.Channels = 1 And p.SampleSize = 8, _
    "got " & p.SampleRate & "/" & p.Channels & "/" & p.SampleSize

Err.Clear
p.StartPlay
p.StartPlay
got = Err.Number
Err.Clear
Check "a second StartPlay raises the control's own error", got = &H80040301, "error " & Hex(got)
p.StopPlay
Set p = Nothing
Check "released", True, ""
WScript.Echo "done"
