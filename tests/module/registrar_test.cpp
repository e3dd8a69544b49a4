// The registry-script engine: what registration writes, what unregistration
// removes, how words, quotes and replacements are read, and that a
// replacement value is only ever data.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "com/registrar.h"
#include "module/registry_util.h"

using tavel::Registrar;
using tavel::REGISTRAR_E_SCRIPT;
using namespace tavel_test;

namespace {

// Runs small scripts through a Registrar and then reads the real registry back to compare it with
// exact expected contents. Most scripts go through InScratch, and the fixture's At and String
// address the same key from outside, so a script body and a check use the same relative names. The
// fixture wipes that key before and after each test, because all tests share it and anything left
// over would show up in the exact set comparisons. The HKCR test works outside the scratch key and
// also writes under HKEY_LOCAL_MACHINE, so it needs the rights to do that.
const std::wstring kScratch = L"Software\\tavelstrom-registrar-test";
// Sits directly under a classes root and not below kScratch, so Clean has to remove it separately.
const std::wstring kClassesName = L"tavelstrom.RegistrarTest";

// Wraps `body` so that it runs inside the scratch key under HKCU, a key that
// unregistration keeps so every test sees what happened inside it.
std::wstring InScratch(const std::wstring& body) {
    // The key name is spelled out again here and must match kScratch. If they differ, the scripts
    // write to a key that String doesn't read and Clean doesn't remove. The wrapper opens three
    // blocks and closes three, and the malformed bodies rely on that count.
    return L"HKCU\n{\n NoRemove Software\n {\n  NoRemove 'tavelstrom-registrar-test'\n  {\n" + body +
           L"\n  }\n }\n}\n";
}

class RegistrarTest : public ::testing::Test {
protected:
    // Cleaning up front as well as in TearDown covers keys left by a run that was killed halfway.
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    static void Clean() {
        DeleteTreeIfPresent(HKEY_CURRENT_USER, kScratch);
        DeleteTreeIfPresent(HKEY_CURRENT_USER, L"Software\\Classes\\" + kClassesName);
        DeleteTreeIfPresent(HKEY_CLASSES_ROOT, kClassesName);
        DeleteTreeIfPresent(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + kClassesName);
    }
    // An empty `sub` means the scratch key itself; joining it regardless would leave a trailing
    // backslash on the path.
    static std::wstring At(const std::wstring& sub) { return sub.empty() ? kScratch : kScratch + L"\\" + sub; }
    static std::wstring String(const std::wstring& sub, const wchar_t* name) {
        // The marker keeps an absent value apart from one that exists but is empty, which the
        // empty replacement value depends on. This works only as long as ReadString leaves `s`
        // alone when it fails.
        std::wstring s = L"<missing>";
        ReadString(HKEY_CURRENT_USER, At(sub), name, s);
        return s;
    }
    // Creates a key (and a named value in it) outside the script's knowledge.
    static void Plant(const std::wstring& sub, const wchar_t* valueName = nullptr) {
        HKEY key = nullptr;
        // RegCreateKeyExW also creates missing parents, so planting Forced\Old makes Forced too. A
        // failed ASSERT here returns from Plant only; the calling test carries on with the failure
        // recorded.
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, At(sub).c_str(), 0, nullptr, 0, KEY_WRITE,
                                                   nullptr, &key, nullptr));
        if (valueName) {
            // Declared as an array so that sizeof gives the byte count with the terminator, as
            // REG_SZ expects: 8 characters of 2 bytes, 16 in all.
            const wchar_t data[] = L"planted";
            ::RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
        }
        ::RegCloseKey(key);
    }
};

TEST_F(RegistrarTest, RegisterWritesKeysDefaultAndNamedValues) {
    Registrar r;
    const std::wstring script = InScratch(
        L"Plain = s 'default text'\n"
        L"{\n"
        L"  val Name = s 'named text'\n"
        L"  val Count = d 42\n"
        L"  val Mask = d 0xFFFFFFFF\n"
        L"  Child\n"
        L"  {\n"
        L"    Grandchild = s x\n"
        L"  }\n"
        L"}\n"
        L"{01234567-89AB-CDEF-0123-456789ABCDEF} = s 'braced name'\n"
        L"'quoted name with spaces' = s 'it''s'\n");
    ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));

    EXPECT_EQ(L"default text", String(L"Plain", nullptr));
    EXPECT_EQ(L"named text", String(L"Plain", L"Name"));
    DWORD v = 0;
    ASSERT_TRUE(ReadDword(HKEY_CURRENT_USER, At(L"Plain"), L"Count", v));
    EXPECT_EQ(42u, v);
    // The largest value a DWORD holds; one more, 0x100000000, is among the refused bodies in
    // MalformedScriptsWriteNothing.
    ASSERT_TRUE(ReadDword(HKEY_CURRENT_USER, At(L"Plain"), L"Mask", v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    EXPECT_EQ(L"x", String(L"Plain\\Child\\Grandchild", nullptr));
    std::wstring none;
    // Child is declared without "= s", so it must have no default value at all, not an empty one.
    EXPECT_FALSE(ReadString(HKEY_CURRENT_USER, At(L"Plain\\Child"), nullptr, none));
    // A brace with text right after it begins a name, while a brace standing alone opens a block;
    // this script uses both.
    EXPECT_EQ(L"braced name", String(L"{01234567-89AB-CDEF-0123-456789ABCDEF}", nullptr));
    // Inside quotes a doubled apostrophe stands for one, so 'it''s' is stored as it's.
    EXPECT_EQ(L"it's", String(L"quoted name with spaces", nullptr));
    // Comparing whole sets also catches keys that should not have been written, which single
    // lookups would miss.
    EXPECT_EQ((std::set<std::wstring>{L"Plain", L"{01234567-89AB-CDEF-0123-456789ABCDEF}", L"quoted name with spaces"}),
              SubkeyNames(HKEY_CURRENT_USER, kScratch));
    // The empty name in the set is the key's default value.
    EXPECT_EQ((std::set<std::wstring>{L"", L"Name", L"Count", L"Mask"}), ValueNames(HKEY_CURRENT_USER, At(L"Plain")));
}

// Keywords count only as bare words: quoted, they are ordinary names.
TEST_F(RegistrarTest, QuotedKeywordsAreNames) {
    Registrar r;
    const std::wstring script = InScratch(L"'NoRemove' = s a\n'val' = s b\n'Delete' = s c\n");
    ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));
    EXPECT_EQ(L"a", String(L"NoRemove", nullptr));
    EXPECT_EQ(L"b", String(L"val", nullptr));
    EXPECT_EQ(L"c", String(L"Delete", nullptr));
}

TEST_F(RegistrarTest, ForceRemoveReplacesWhatWasThereNormalKeyKeepsIt) {
    // Both keys start out with the same contents, so any difference afterwards comes from
    // ForceRemove alone.
    Plant(L"Forced\\Old", L"OldValue");
    Plant(L"Kept\\Old", L"OldValue");
    Registrar r;
    const std::wstring script = InScratch(
        L"ForceRemove Forced = s new\n{\n New\n}\n"
        L"Kept = s new\n{\n New\n}\n");
    ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));
    EXPECT_EQ(std::set<std::wstring>{L"New"}, SubkeyNames(HKEY_CURRENT_USER, At(L"Forced")));
    EXPECT_EQ(std::set<std::wstring>{L""}, ValueNames(HKEY_CURRENT_USER, At(L"Forced")));
    EXPECT_EQ((std::set<std::wstring>{L"New", L"Old"}), SubkeyNames(HKEY_CURRENT_USER, At(L"Kept")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, At(L"Kept\\Old")));
}

TEST_F(RegistrarTest, DeleteRemovesAtRegistrationAndIsLeftAloneAtUnregistration) {
    Plant(L"Doomed\\Below", L"Value");
    Registrar r;
    // The block under a Delete key must still parse, but nothing in it is written: Below would
    // bring Doomed back.
    const std::wstring script = InScratch(L"Delete Doomed\n{\n Below = s ignored\n}\n");
    ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, At(L"Doomed")));

    // Put back by hand after registration, so that unregistration has something it could wrongly
    // remove.
    Plant(L"Doomed\\Below");
    ASSERT_EQ(S_OK, r.UnregisterScript(script.c_str()));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, At(L"Doomed\\Below")));
}

TEST_F(RegistrarTest, UnregisterKeepsNoRemoveKeysAndDeletesTheRestWithSubkeys) {
    const std::wstring script = InScratch(
        L"NoRemove Parent = s p\n"
        L"{\n"
        L"  val Named = s n\n"
        L"  Normal = s a\n  {\n    Inner\n  }\n"
        L"  ForceRemove Forced\n"
        L"}\n"
        L"Plain\n{\n  NoRemove InsidePlain\n}\n");
    Registrar r;
    ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));
    // Things the script never wrote, below a key it deletes and beside one it keeps.
    Plant(L"Parent\\Normal\\Inner\\Extra", L"V");
    Plant(L"Parent\\Unrelated", L"V");
    Plant(L"Parent", L"OtherValue");

    ASSERT_EQ(S_OK, r.UnregisterScript(script.c_str()));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, At(L"Parent")));
    // Normal went together with the planted Inner\Extra, and Forced went too. Unrelated stays
    // because its parent is kept and the script doesn't name it.
    EXPECT_EQ(std::set<std::wstring>{L"Unrelated"}, SubkeyNames(HKEY_CURRENT_USER, At(L"Parent")));
    // The named value the script wrote goes; the default and planted values stay.
    EXPECT_EQ((std::set<std::wstring>{L"", L"OtherValue"}), ValueNames(HKEY_CURRENT_USER, At(L"Parent")));
    // A normal key goes with everything below it, NoRemove children included.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, At(L"Plain")));

    // Unregistering again finds nothing to delete and still succeeds.
    EXPECT_EQ(S_OK, r.UnregisterScript(script.c_str()));
}

// Module paths that would change what the script does if they were pasted
// into its text before it was read.
const wchar_t* const kHostileValues[] = {
    L"C:\\tavel test's \u00DCn\u00EFc\u00F8d\u00E9 dir\\tavelstrom.dll",
    L"x' } ForceRemove Evil { val Bad = s 'y",
    L"'",
    L"''",
    L"}",
    L"{",
    L" = s 'other'",
    L"a\r\nb\tc",
    L"%APPID%",
    L"%",
    L"",
};

TEST_F(RegistrarTest, ReplacementValuesAreOnlyData) {
    for (const wchar_t* hostile : kHostileValues) {
        SCOPED_TRACE(testing::Message() << "value #" << (&hostile - kHostileValues));
        // All the values use the same key names, so without this a result from the previous round
        // could satisfy the checks.
        Clean();
        Registrar r;
        ASSERT_EQ(S_OK, r.AddReplacement(L"MODULE", hostile));
        // Defined so that the value "%APPID%" would turn into "{appid}" if replaced text were
        // scanned a second time. The checks expect it to stay as it is.
        ASSERT_EQ(S_OK, r.AddReplacement(L"APPID", L"{appid}"));
        const std::wstring script = InScratch(
            L"Quoted = s '%MODULE%'\n{\n val Name = s '%MODULE%'\n}\n"
            L"Bare = s %MODULE%\n"
            L"Mixed = s 'before %MODULE% after'\n");
        ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));
        const std::wstring value = hostile;
        EXPECT_EQ(value, String(L"Quoted", nullptr));
        EXPECT_EQ(value, String(L"Quoted", L"Name"));
        // Without quotes in the script the value must still count as one word, even when it holds
        // spaces, quotes or braces, or is empty.
        EXPECT_EQ(value, String(L"Bare", nullptr));
        EXPECT_EQ(L"before " + value + L" after", String(L"Mixed", nullptr));
        // Nothing else was written anywhere in the scratch key.
        EXPECT_EQ((std::set<std::wstring>{L"Quoted", L"Bare", L"Mixed"}), SubkeyNames(HKEY_CURRENT_USER, kScratch));
        EXPECT_EQ((std::set<std::wstring>{L"", L"Name"}), ValueNames(HKEY_CURRENT_USER, At(L"Quoted")));
        EXPECT_TRUE(SubkeyNames(HKEY_CURRENT_USER, At(L"Quoted")).empty());

        // Uses the same Registrar because the script still contains %MODULE%, and an unknown
        // replacement name is an error in unregistration too.
        ASSERT_EQ(S_OK, r.UnregisterScript(script.c_str()));
        EXPECT_TRUE(SubkeyNames(HKEY_CURRENT_USER, kScratch).empty());
    }
}

TEST_F(RegistrarTest, ReplacementInAKeyNameStaysOneName) {
    Registrar r;
    ASSERT_EQ(S_OK, r.AddReplacement(L"APPID", L"{x} = s 'y' { Evil }"));
    const std::wstring script = InScratch(L"'%APPID%' = s v\n");
    ASSERT_EQ(S_OK, r.RegisterScript(script.c_str()));
    EXPECT_EQ(std::set<std::wstring>{L"{x} = s 'y' { Evil }"}, SubkeyNames(HKEY_CURRENT_USER, kScratch));
    EXPECT_EQ(L"v", String(L"{x} = s 'y' { Evil }", nullptr));

    // A backslash would reach another key: refused before anything is written.
    Clean();
    // Adding the name again replaces the earlier value, so the next script sees only this one.
    ASSERT_EQ(S_OK, r.AddReplacement(L"APPID", L"..\\Elsewhere"));
    // First is valid and precedes the bad name, so writing while reading would leave it behind.
    EXPECT_EQ(REGISTRAR_E_SCRIPT, r.RegisterScript(InScratch(L"First = s 1\n'%APPID%' = s v\n").c_str()));
    // Not even the scratch key may exist, although the wrapper names it before the faulty item.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kScratch));
}

TEST_F(RegistrarTest, PercentSignsAndReplacementNames) {
    Registrar r;
    ASSERT_EQ(S_OK, r.AddReplacement(L"Module", L"first"));
    ASSERT_EQ(S_OK, r.AddReplacement(L"MODULE", L"second"));  // same name: replaces
    // Names match without regard to case, so %module% finds the value last set as MODULE. The
    // doubled percent sign gives a single one, hence "100% second".
    ASSERT_EQ(S_OK, r.RegisterScript(InScratch(L"K = s '100%% %module%'\n").c_str()));
    EXPECT_EQ(L"100% second", String(L"K", nullptr));

    EXPECT_EQ(E_POINTER, r.AddReplacement(nullptr, L"x"));
    EXPECT_EQ(E_POINTER, r.AddReplacement(L"x", nullptr));
    EXPECT_EQ(E_POINTER, r.RegisterScript(nullptr));
    EXPECT_EQ(E_POINTER, r.UnregisterScript(nullptr));
}

// Each malformed script is refused as a whole: its valid first item is not
// written either.
TEST_F(RegistrarTest, MalformedScriptsWriteNothing) {
    // Each body breaks one rule. For example, "Bad\n{\n" opens a fourth block, so the wrapper's
    // three closing braces leave HKCU open. The body of four closing braces uses up the wrapper's
    // three blocks and has one too many.
    const wchar_t* const bodies[] = {
        L"Bad = s 'unterminated",
        L"Bad = s 'a'b'",
        L"Bad = x 'unknown type'",
        L"Bad = d 'twelve'",
        L"Bad = d 0x100000000",
        L"Bad = d ''",
        L"Bad =",
        L"Bad = s",
        L"val Bad s 'no equals'",
        L"Bad\n{\n",
        L"}\n}\n}\n}",
        L"Bad\\Nested = s x",
        L"'' = s empty-name",
        L"Bad = s '%UNKNOWN%'",
        L"Bad = s '%unterminated'",
        L"Bad = s it's",
        L"=",
    };
    for (const wchar_t* body : bodies) {
        SCOPED_TRACE(testing::Message() << "body #" << (&body - bodies));
        Clean();
        Registrar r;
        // The valid item comes first so that an engine that writes as it reads would be caught.
        const std::wstring script = InScratch(std::wstring(L"Good = s g\n") + body);
        EXPECT_EQ(REGISTRAR_E_SCRIPT, r.RegisterScript(script.c_str()));
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kScratch));
        // Unregistration reads the script by the same rules and refuses it with the same code.
        EXPECT_EQ(REGISTRAR_E_SCRIPT, r.UnregisterScript(script.c_str()));
    }
    Registrar r;
    EXPECT_EQ(REGISTRAR_E_SCRIPT, r.RegisterScript(L"HKEY_NOWHERE\n{\n}\n"));
    // A root key needs a block after it, and the next line shows that a quoted root name is not
    // accepted as a root.
    EXPECT_EQ(REGISTRAR_E_SCRIPT, r.RegisterScript(L"HKCU\n"));
    EXPECT_EQ(REGISTRAR_E_SCRIPT, r.RegisterScript(L"'HKCU'\n{\n}\n"));
    // An empty script is valid and does nothing. The line after it shows that a block may be empty
    // and that line breaks are not required.
    EXPECT_EQ(S_OK, r.RegisterScript(L""));
    EXPECT_EQ(S_OK, r.RegisterScript(L"HKCU { }"));
}

TEST_F(RegistrarTest, ClassesRootFollowsThePerUserSwitch) {
    const std::wstring script = L"HKCR\n{\n ForceRemove " + kClassesName + L" = s 'x'\n}\n";
    // The two paths have the same text; what tells them apart is the root key they are opened
    // under.
    const std::wstring perUserPath = L"Software\\Classes\\" + kClassesName;
    const std::wstring machinePath = L"Software\\Classes\\" + kClassesName;

    Registrar user;
    // Has to be set before the script runs, and the same object unregisters, so HKCR leads to the
    // same place both times.
    user.SetPerUser(true);
    ASSERT_EQ(S_OK, user.RegisterScript(script.c_str()));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, perUserPath));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, machinePath));
    ASSERT_EQ(S_OK, user.UnregisterScript(script.c_str()));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, perUserPath));

    // Without SetPerUser, HKCR means the machine's classes.
    Registrar machine;
    ASSERT_EQ(S_OK, machine.RegisterScript(script.c_str()));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, machinePath));
    // Holds only because the per-user half above has already removed its key.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, perUserPath));
    std::wstring value;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kClassesName, nullptr, value));
    EXPECT_EQ(L"x", value);
    ASSERT_EQ(S_OK, machine.UnregisterScript(script.c_str()));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, machinePath));
}

TEST_F(RegistrarTest, RunsScriptsFromResources) {
    Registrar r;
    ASSERT_EQ(S_OK, r.AddReplacement(L"MODULE", L"it's"));
    // The script is UTF-8 with a byte-order mark, stored as Russian only.
    ASSERT_EQ(S_OK, r.ResourceRegister(::GetModuleHandleW(nullptr), 201, true));
    EXPECT_EQ(L"\u00DCn\u00EFc\u00F8d\u00E9 it's", String(L"FromResource", nullptr));
    // The last argument selects the direction: true registers, false unregisters the same script.
    ASSERT_EQ(S_OK, r.ResourceRegister(::GetModuleHandleW(nullptr), 201, false));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, At(L"FromResource")));

    // No resource with this number is expected in the test program. Either of two lookup errors is
    // accepted, since both mean that the script was not found.
    const HRESULT missing = r.ResourceRegister(::GetModuleHandleW(nullptr), 999, true);
    EXPECT_TRUE(missing == HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND) ||
                missing == HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND))
        << std::hex << missing;
}

}  // namespace
