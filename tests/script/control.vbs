' The control as a VBScript host sees it: created by the ProgID given as the
' only argument, every property read and set through late binding, and the
' error a second StartPlay raises.
'
' Prints one line per check, "ok <name>" or "FAIL <name>: <why>", and "done"
' as its last line; run_script.sh judges the output, since cscript exits 0
' whatever happened inside the script.
Option Explicit
On Error Resume Next

Dim progId, p, v, count
progId = WScript.Arguments(0)

Sub Pass(name)
    WScript.Echo "ok " & name
End Sub

Sub Fail(name, why)
    WScript.Echo "FAIL " & name & ": " & why
End Sub

' Every check comes right after the read it judges: a member that raised
' leaves the value as it was (Empty) and its error in Err, which fails the
' check and is cleared here.
Function NoError(name)
    NoError = (Err.Number = 0)
    If Not NoError Then
        Fail name, "error " & Err.Number & " (" & Err.Description & ")"
        Err.Clear
    End If
End Function

' Value and VBScript type must both match.
Sub Expect(name, got, want)
    If Not NoError(name) Then Exit Sub
    If TypeName(got) <> TypeName(want) Then
        Fail name, "got " & TypeName(got) & " " & got & ", want " & TypeName(want) & " " & want
    ElseIf got <> want Then
        Fail name, "got " & got & ", want " & want
    Else
        Pass name
    End If
End Sub

' The LONGLONG properties: Wine's VBScript converts and compares a VT_I8
' value but raises 445 from TypeName and VarType on it, so only the value is
' checked.
Sub Expect64(name, got, want)
    If Not NoError(name) Then Exit Sub
    If CDbl(got) <> want Then
        Fail name, "got " & got & ", want " & want
    Else
        Pass name
    End If
End Sub

Sub ExpectTrue(name, cond, got)
    If Not NoError(name) Then Exit Sub
    If cond Then Pass name Else Fail name, "got " & got
End Sub

' The member is unknown to late binding: the object does not support it.
Sub ExpectUnknown(name)
    If Err.Number = 438 Then
        Pass name
    Else
        Fail name, "error " & Err.Number & " (" & Err.Description & "), want 438"
    End If
    Err.Clear
End Sub

Set p = Nothing
Set p = CreateObject(progId)
If Not NoError("create") Then
    WScript.Echo "done"
    WScript.Quit
End If
ExpectTrue "create", TypeName(p) = "IRIRevuvu2", TypeName(p)

' ---------------------------------------------------------------- defaults
v = Empty: v = p.DevicesCount: ExpectTrue "DevicesCount", TypeName(v) = "Long" And v >= 1, v
count = v
v = Empty: v = p.DeviceName(0): Expect "DeviceName(0)", v, "Primary Sound Driver"
' Out of range gives a null BSTR, which VBScript shows as an empty string.
v = Empty: v = p.DeviceName(-1): Expect "DeviceName(-1)", v, ""
v = Empty: v = p.DeviceName(count): Expect "DeviceName(DevicesCount)", v, ""
v = Empty: v = p.CurentDevice: Expect "CurentDevice", v, CLng(-1)
v = Empty: v = p.DSBufferSize: Expect "DSBufferSize", v, CLng(1000)
v = Empty: v = p.RequestInterval: Expect "RequestInterval", v, CLng(50)
' The default is the VARIANT_BOOL 1, not VARIANT_TRUE: VBScript shows it as
' a Boolean that still converts to 1.
v = Empty: v = p.RequestEnabled: ExpectTrue "RequestEnabled", TypeName(v) = "Boolean" And CInt(v) = 1, CInt(v)
v = Empty: v = p.LevelDynamicRange: Expect "LevelDynamicRange", v, CLng(2)
v = Empty: v = p.LevelTimeRange: Expect "LevelTimeRange", v, CLng(20)
v = Empty: v = p.Volume: Expect "Volume", v, CLng(0)
v = Empty: v = p.VolumeBalance: Expect "VolumeBalance", v, CLng(0)
v = Empty: v = p.SampleRate: Expect "SampleRate", v, CLng(44100)
v = Empty: v = p.Channels: Expect "Channels", v, CLng(2)
v = Empty: v = p.SampleSize: Expect "SampleSize", v, CLng(16)
v = Empty: v = p.IsStarted: Expect "IsStarted", v, False
v = Empty: v = p.WindowHandle: Expect64 "WindowHandle", v, 0
v = Empty: v = p.CurrentSample: Expect64 "CurrentSample", v, 0
v = Empty: v = p.CurrentTime: Expect "CurrentTime", v, CDbl(0)
v = Empty: v = p.BufferDuration: Expect "BufferDuration", v, CDbl(0)
v = Empty: v = p.SamplesSend: Expect64 "SamplesSend", v, 0
v = Empty: v = p.GetChannelLevel(0): Expect "GetChannelLevel(0)", v, CLng(0)
v = Empty: v = p.GetChannelLevel(5): Expect "GetChannelLevel(5)", v, CLng(0)
v = 1: v = p.GetParam("x"): ExpectTrue "GetParam", IsEmpty(v), TypeName(v)

' ---------------------------------------------------------------- setters
p.DSBufferSize = 5: v = Empty: v = p.DSBufferSize: Expect "DSBufferSize 5", v, CLng(10)
p.DSBufferSize = 100000: v = Empty: v = p.DSBufferSize: Expect "DSBufferSize 100000", v, CLng(100000)
p.CurentDevice = 99: v = Empty: v = p.CurentDevice: Expect "CurentDevice 99", v, CLng(count - 1)
p.CurentDevice = -5: v = Empty: v = p.CurentDevice: Expect "CurentDevice -5", v, CLng(-1)
p.CurentDevice = 0: v = Empty: v = p.CurentDevice: Expect "CurentDevice 0", v, CLng(0)
' Volume is clamped to 0 at most; without a ring buffer it reads 0 whatever
' was stored.
p.Volume = 100: v = Empty: v = p.Volume: Expect "Volume 100", v, CLng(0)
p.Volume = -2000: v = Empty: v = p.Volume: Expect "Volume -2000", v, CLng(0)
p.VolumeBalance = 500: v = Empty: v = p.VolumeBalance: Expect "VolumeBalance 500", v, CLng(0)
p.RequestInterval = 10: v = Empty: v = p.RequestInterval: Expect "RequestInterval 10", v, CLng(10)
p.RequestInterval = -1: v = Empty: v = p.RequestInterval: Expect "RequestInterval -1", v, CLng(-1)
' Back to the default: what the request timer makes of -1 is not this
' script's business.
p.RequestInterval = 50: v = Empty: v = p.RequestInterval: Expect "RequestInterval 50", v, CLng(50)
' The script's 5 reaches the control already coerced to VARIANT_TRUE.
p.RequestEnabled = 5: v = Empty: v = p.RequestEnabled: ExpectTrue "RequestEnabled 5", CInt(v) = -1, CInt(v)
p.RequestEnabled = False: v = Empty: v = p.RequestEnabled: ExpectTrue "RequestEnabled False", CInt(v) = 0, CInt(v)
p.RequestEnabled = True: v = Empty: v = p.RequestEnabled: ExpectTrue "RequestEnabled True", CInt(v) = -1, CInt(v)
p.LevelDynamicRange = -3: v = Empty: v = p.LevelDynamicRange: Expect "LevelDynamicRange -3", v, CLng(-3)
p.LevelTimeRange = 7: v = Empty: v = p.LevelTimeRange: Expect "LevelTimeRange 7", v, CLng(7)
' Only the low 32 bits are kept, sign-extended on the way back.
p.WindowHandle = 4294967301: v = Empty: v = p.WindowHandle: Expect64 "WindowHandle 2^32+5", v, 5
p.WindowHandle = 4294967295: v = Empty: v = p.WindowHandle: Expect64 "WindowHandle 2^32-1", v, -1
p.WindowHandle = 0: v = Empty: v = p.WindowHandle: Expect64 "WindowHandle 0", v, 0
p.SetParam "x", 5: ExpectTrue "SetParam", True, ""
v = 1: v = p.GetParam("x"): ExpectTrue "GetParam after SetParam", IsEmpty(v), TypeName(v)
' Settings made while stopped leave the format alone.
v = Empty: v = p.SampleRate: Expect "SampleRate after setters", v, CLng(44100)

' ---------------------------------------------------------------- the format object
' VBScript assigns an object with Set (a put by reference); a null object is
' refused with E_INVALIDARG, which VBScript reports as its own error 5
' ("Invalid procedure call or argument"), and leaves the format as it was.
Dim f
Set f = CreateObject("tavelmedia.AudioFormat")
f.SampleRate = 22050: f.Channels = 1: f.BitsPerSample = 8
Set p.audioFormat = f
ExpectTrue "Set audioFormat", p.SampleRate = 22050 And p.Channels = 1 And p.SampleSize = 8, _
    p.SampleRate & "/" & p.Channels & "/" & p.SampleSize
Set p.audioFormat = Nothing
If Err.Number = 5 Then
    Err.Clear
    ExpectTrue "Set audioFormat = Nothing", p.SampleRate = 22050, p.SampleRate
Else
    Fail "Set audioFormat = Nothing", "error " & Err.Number & " (" & Err.Description & "), want 5 (E_INVALIDARG)"
    Err.Clear
End If
f.SampleRate = 44100: f.Channels = 2: f.BitsPerSample = 16
Set p.audioFormat = f
ExpectTrue "Set audioFormat back", p.SampleRate = 44100 And p.Channels = 2 And p.SampleSize = 16, p.SampleRate
Set f = Nothing

' ---------------------------------------------------------------- misspelt and hidden members
v = Empty: v = p.CurrentDevice: ExpectUnknown "get CurrentDevice"
p.CurrentDevice = 0: ExpectUnknown "put CurrentDevice"
' DSRequest and DSNotify are restricted: the type information resolves their
' names, but its Invoke refuses to call them, which VBScript shows as 438.
p.DSRequest: ExpectUnknown "DSRequest"
p.DSNotify: ExpectUnknown "DSNotify"

' ---------------------------------------------------------------- playing
p.StartPlay: ExpectTrue "StartPlay", True, ""
v = Empty: v = p.IsStarted: Expect "IsStarted while playing", v, True
p.StartPlay
If Err.Number = 0 Then
    Fail "second StartPlay", "no error"
Else
    ' The code, the description and the source all come from the control's
    ' error object, whichever ProgID created it.
    If Err.Number = -2147220735 Then Pass "second StartPlay number" Else Fail "second StartPlay number", Err.Number
    If Err.Description = "Busy error." Then Pass "second StartPlay description" Else Fail "second StartPlay description", Err.Description
    If Err.Source = "tavelstrom.RIRevuvu2.1" Then Pass "second StartPlay source" Else Fail "second StartPlay source", Err.Source
    Err.Clear
End If
v = Empty: v = p.IsStarted: Expect "IsStarted after Busy error", v, True
p.StopPlay: ExpectTrue "StopPlay", True, ""
v = Empty: v = p.IsStarted: Expect "IsStarted after StopPlay", v, False
p.StopPlay: ExpectTrue "StopPlay when stopped", True, ""

Set p = Nothing: ExpectTrue "release", True, ""
WScript.Echo "done"
