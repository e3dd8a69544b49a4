/*
 * Turns a registry script into keys and values, or removes them again. The text passes through
 * three steps: Tokenize cuts it into words, Parser builds a tree of Root and Node objects and
 * fills in the %name% replacements, and RunRoot walks the tree with RegisterNodes or
 * UnregisterNodes. The whole script is parsed before the registry is touched, so a syntax error
 * changes nothing there. Replacements are used during parsing and must be added before a script is
 * run. ResourceRegister decodes a script stored as a resource and joins the other entry points in
 * Run.
 */
#include "registrar.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "handle.h"
#include "result.h"

namespace tavel {
namespace {

// ---------------------------------------------------------------- words
enum class TokenKind { Bare, Quoted, OpenBrace, CloseBrace, Equals };

struct Token {
    TokenKind kind;
    std::wstring text;  // as written (quoted: without the apostrophes, '' undone)
};

// 0xFEFF is the byte order mark. Counting it as space lets a mark left in the decoded text pass
// without becoming part of a word.
bool IsSpace(wchar_t c) noexcept { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0xFEFF; }

// Splits the script into words. Braces and '=' are words of their own only
// when they stand alone, so a bare {GUID} stays one name.
HRESULT Tokenize(const wchar_t* text, size_t length, std::vector<Token>& tokens) {
    size_t i = 0;
    while (i < length) {
        if (IsSpace(text[i])) {
            ++i;
            continue;
        }
        if (text[i] == L'\'') {
            std::wstring value;
            ++i;
            bool closed = false;
            while (i < length) {
                if (text[i] == L'\'') {
                    // A doubled apostrophe stands for one character and does not close the word:
                    // 'it''s' gives it's.
                    if (i + 1 < length && text[i + 1] == L'\'') {
                        value.push_back(L'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value.push_back(text[i++]);
            }
            if (!closed) return REGISTRAR_E_SCRIPT;
            // A quoted word must end at a space or at the end of the script, so 'a'b is refused
            // instead of being read as two words.
            if (i < length && !IsSpace(text[i])) return REGISTRAR_E_SCRIPT;
            tokens.push_back({TokenKind::Quoted, std::move(value)});
            continue;
        }
        const size_t start = i;
        while (i < length && !IsSpace(text[i])) {
            // A null character is refused because later comparisons go through c_str() and would
            // stop at it, taking a longer word for a known one.
            if (text[i] == L'\'' || text[i] == L'\0') return REGISTRAR_E_SCRIPT;
            ++i;
        }
        std::wstring word(text + start, i - start);
        TokenKind kind = TokenKind::Bare;
        if (word == L"{")
            kind = TokenKind::OpenBrace;
        else if (word == L"}")
            kind = TokenKind::CloseBrace;
        else if (word == L"=")
            kind = TokenKind::Equals;
        tokens.push_back({kind, std::move(word)});
    }
    return S_OK;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) noexcept { return ::_wcsicmp(a.c_str(), b) == 0; }

// ---------------------------------------------------------------- tree
enum class KeyFlag { Normal, NoRemove, ForceRemove, Delete };

struct Value {
    bool isDword = false;
    std::wstring text;
    DWORD dword = 0;
};

// Either a named value or a key. For a key, value is its default value and counts only when
// hasValue is set, and children holds its subkeys and named values in script order. A named value
// has no children.
struct Node {
    bool isNamedValue = false;
    KeyFlag flag = KeyFlag::Normal;
    std::wstring name;
    bool hasValue = false;
    Value value;
    std::vector<Node> children;
};

struct Root {
    // One of the predefined keys, so it is not owned and needs no closing.
    HKEY hive = nullptr;
    bool classes = false;  // HKCR: follows the per-user switch
    std::vector<Node> children;
};

// Recursive descent over the token list with a single position, m_pos, that only moves forward:
// Peek looks at a token without taking it, while Expect and TakeItem step past what they accept.
// The tokens and replacements are held by reference and must outlive the parser.
class Parser {
public:
    Parser(const std::vector<Token>& tokens, const std::vector<std::pair<std::wstring, std::wstring>>& replacements)
        : m_tokens(tokens), m_replacements(replacements) {}

    HRESULT ParseScript(std::vector<Root>& roots) {
        while (m_pos < m_tokens.size()) {
            const Token& t = m_tokens[m_pos++];
            if (t.kind != TokenKind::Bare) return REGISTRAR_E_SCRIPT;
            Root root;
            RETURN_IF_FAILED(RootFromName(t.text, root));
            RETURN_IF_FAILED(Expect(TokenKind::OpenBrace));
            RETURN_IF_FAILED(ParseBody(root.children));
            roots.push_back(std::move(root));
        }
        return S_OK;
    }

private:
    static HRESULT RootFromName(const std::wstring& name, Root& root) {
        if (EqualsNoCase(name, L"HKCR") || EqualsNoCase(name, L"HKEY_CLASSES_ROOT")) {
            root.hive = HKEY_CLASSES_ROOT;
            root.classes = true;
        } else if (EqualsNoCase(name, L"HKCU") || EqualsNoCase(name, L"HKEY_CURRENT_USER")) {
            root.hive = HKEY_CURRENT_USER;
        } else if (EqualsNoCase(name, L"HKLM") || EqualsNoCase(name, L"HKEY_LOCAL_MACHINE")) {
            root.hive = HKEY_LOCAL_MACHINE;
        } else {
            return REGISTRAR_E_SCRIPT;
        }
        return S_OK;
    }

    const Token* Peek() const noexcept { return m_pos < m_tokens.size() ? &m_tokens[m_pos] : nullptr; }

    HRESULT Expect(TokenKind kind) {
        const Token* t = Peek();
        if (!t || t->kind != kind) return REGISTRAR_E_SCRIPT;
        ++m_pos;
        return S_OK;
    }

    // A name or a data item, with replacements made inside it.
    HRESULT TakeItem(std::wstring& out) {
        const Token* t = Peek();
        if (!t || (t->kind != TokenKind::Bare && t->kind != TokenKind::Quoted)) return REGISTRAR_E_SCRIPT;
        ++m_pos;
        return Substitute(t->text, out);
    }

    // Replaces each %name%, ignoring case in the name, and turns %% into one percent sign: with
    // APP set to Demo, "%APP% 5%%" gives "Demo 5%". An unknown name or a percent sign without a
    // partner fails the script. Inserted text is not scanned again, so a replacement value may
    // itself contain percent signs.
    HRESULT Substitute(const std::wstring& in, std::wstring& out) const {
        out.clear();
        size_t i = 0;
        while (i < in.size()) {
            if (in[i] != L'%') {
                out.push_back(in[i++]);
                continue;
            }
            const size_t end = in.find(L'%', i + 1);
            if (end == std::wstring::npos) return REGISTRAR_E_SCRIPT;
            if (end == i + 1) {
                out.push_back(L'%');
            } else {
                const std::wstring name = in.substr(i + 1, end - i - 1);
                const std::wstring* value = nullptr;
                for (const auto& r : m_replacements) {
                    if (::_wcsicmp(r.first.c_str(), name.c_str()) == 0) {
                        value = &r.second;
                        break;
                    }
                }
                if (!value) return REGISTRAR_E_SCRIPT;
                out += *value;
            }
            i = end + 1;
        }
        return S_OK;
    }

    // `= type data`, the '=' already taken.
    HRESULT ParseTypedValue(Value& value) {
        const Token* type = Peek();
        if (!type || type->kind != TokenKind::Bare) return REGISTRAR_E_SCRIPT;
        ++m_pos;
        if (EqualsNoCase(type->text, L"s")) {
            value.isDword = false;
            return TakeItem(value.text);
        }
        if (EqualsNoCase(type->text, L"d")) {
            value.isDword = true;
            std::wstring text;
            RETURN_IF_FAILED(TakeItem(text));
            return ParseDword(text, value.dword);
        }
        return REGISTRAR_E_SCRIPT;
    }

    // Accepts decimal digits, or hexadecimal after 0x: "0x1F" gives 1 * 16 + 15 = 31. Empty text,
    // signs and spaces are refused. A lone "0x" is too short to count as a prefix, so it is read
    // as decimal and fails at the x.
    static HRESULT ParseDword(const std::wstring& text, DWORD& out) {
        unsigned long long v = 0;
        size_t i = 0;
        unsigned base = 10;
        if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
            base = 16;
            i = 2;
        }
        if (i >= text.size()) return REGISTRAR_E_SCRIPT;
        for (; i < text.size(); ++i) {
            const wchar_t c = text[i];
            unsigned digit;
            if (c >= L'0' && c <= L'9')
                digit = static_cast<unsigned>(c - L'0');
            else if (base == 16 && c >= L'a' && c <= L'f')
                digit = static_cast<unsigned>(c - L'a' + 10);
            else if (base == 16 && c >= L'A' && c <= L'F')
                digit = static_cast<unsigned>(c - L'A' + 10);
            else
                return REGISTRAR_E_SCRIPT;
            v = v * base + digit;
            // Checked after each digit, so v stays far below the 64-bit limit and cannot wrap.
            // 4294967295 passes and 4294967296 is refused.
            if (v > 0xFFFFFFFFull) return REGISTRAR_E_SCRIPT;
        }
        out = static_cast<DWORD>(v);
        return S_OK;
    }

    // A backslash would make the registry functions treat the name as a path of several keys, and
    // a null character would cut it short when passed through c_str(). An empty name would refer
    // to the parent key itself, which matters most for DeleteTree.
    static bool ValidKeyName(const std::wstring& name) noexcept {
        return !name.empty() && name.size() <= 255 && name.find(L'\\') == std::wstring::npos &&
               name.find(L'\0') == std::wstring::npos;
    }

    // Items up to and including the closing brace.
    HRESULT ParseBody(std::vector<Node>& nodes) {
        for (;;) {
            const Token* t = Peek();
            // The tokens ran out before the closing brace of this body.
            if (!t) return REGISTRAR_E_SCRIPT;
            if (t->kind == TokenKind::CloseBrace) {
                ++m_pos;
                return S_OK;
            }
            Node node;
            // Only the bare word starts a named value. A key that is itself called val, or like
            // one of the flag words below, has to be quoted in the script.
            if (t->kind == TokenKind::Bare && EqualsNoCase(t->text, L"val")) {
                ++m_pos;
                node.isNamedValue = true;
                RETURN_IF_FAILED(TakeItem(node.name));
                if (node.name.find(L'\0') != std::wstring::npos) return REGISTRAR_E_SCRIPT;
                RETURN_IF_FAILED(Expect(TokenKind::Equals));
                RETURN_IF_FAILED(ParseTypedValue(node.value));
                node.hasValue = true;
                nodes.push_back(std::move(node));
                continue;
            }
            if (t->kind == TokenKind::Bare) {
                if (EqualsNoCase(t->text, L"NoRemove")) {
                    node.flag = KeyFlag::NoRemove;
                    ++m_pos;
                } else if (EqualsNoCase(t->text, L"ForceRemove")) {
                    node.flag = KeyFlag::ForceRemove;
                    ++m_pos;
                } else if (EqualsNoCase(t->text, L"Delete")) {
                    node.flag = KeyFlag::Delete;
                    ++m_pos;
                }
            }
            RETURN_IF_FAILED(TakeItem(node.name));
            // Checked after replacement, so a replacement value that holds a backslash is refused
            // as a key name although it is fine as data.
            if (!ValidKeyName(node.name)) return REGISTRAR_E_SCRIPT;
            t = Peek();
            // The default value comes before the braces, as in Name = s 'text' { ... }. Both parts
            // are optional.
            if (t && t->kind == TokenKind::Equals) {
                ++m_pos;
                RETURN_IF_FAILED(ParseTypedValue(node.value));
                node.hasValue = true;
            }
            t = Peek();
            if (t && t->kind == TokenKind::OpenBrace) {
                ++m_pos;
                // The nested call takes its own closing brace, so this loop goes on with the next
                // sibling.
                RETURN_IF_FAILED(ParseBody(node.children));
            }
            nodes.push_back(std::move(node));
        }
    }

    const std::vector<Token>& m_tokens;
    const std::vector<std::pair<std::wstring, std::wstring>>& m_replacements;
    size_t m_pos = 0;
};

// ---------------------------------------------------------------- registry
constexpr REGSAM kKeyAccess = KEY_READ | KEY_WRITE | DELETE;

HRESULT FromStatus(LSTATUS status) noexcept {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// A key that is already absent counts as success. That lets ForceRemove work on a first
// registration and lets the same script be unregistered twice.
HRESULT DeleteTree(HKEY parent, const std::wstring& name) noexcept {
    const LSTATUS status = ::RegDeleteTreeW(parent, name.c_str());
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return FromStatus(status);
    // RegDeleteTree empties the key; some implementations leave the key itself.
    const LSTATUS last = ::RegDeleteKeyW(parent, name.c_str());
    if (last == ERROR_FILE_NOT_FOUND || last == ERROR_PATH_NOT_FOUND) return S_OK;
    return FromStatus(last);
}

HRESULT SetValue(HKEY key, const wchar_t* name, const Value& value) noexcept {
    if (value.isDword) {
        return FromStatus(::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.dword),
                                           sizeof(DWORD)));
    }
    // The size is in bytes and includes the terminating null: "abc" gives (3 + 1) * 2 = 8.
    const DWORD bytes = static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t));
    return FromStatus(
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()), bytes));
}

// Applies the nodes in script order and stops at the first failure, leaving earlier changes in
// place. NoRemove makes no difference here; it only matters to UnregisterNodes.
HRESULT RegisterNodes(HKEY parent, const std::vector<Node>& nodes) noexcept {
    for (const Node& node : nodes) {
        if (node.isNamedValue) {
            RETURN_IF_FAILED(SetValue(parent, node.name.c_str(), node.value));
            continue;
        }
        // ForceRemove clears the old subtree so the key is built afresh below, while Delete stops
        // after the removal and ignores any value or children given for the key.
        if (node.flag == KeyFlag::Delete || node.flag == KeyFlag::ForceRemove) {
            RETURN_IF_FAILED(DeleteTree(parent, node.name));
            if (node.flag == KeyFlag::Delete) continue;
        }
        UniqueRegKey key;
        RETURN_IF_FAILED(FromStatus(
            ::RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, 0, kKeyAccess, nullptr, key.put(), nullptr)));
        // A null name writes the key's default value.
        if (node.hasValue) RETURN_IF_FAILED(SetValue(key.get(), nullptr, node.value));
        RETURN_IF_FAILED(RegisterNodes(key.get(), node.children));
    }
    return S_OK;
}

// Undoes RegisterNodes by flag: named values are deleted, NoRemove keys are kept and only their
// children are processed, and other keys go with everything below them. Delete entries are
// skipped, since registering created nothing for them.
HRESULT UnregisterNodes(HKEY parent, const std::vector<Node>& nodes) noexcept {
    for (const Node& node : nodes) {
        if (node.isNamedValue) {
            const LSTATUS status = ::RegDeleteValueW(parent, node.name.c_str());
            // A value that is already gone is not an error.
            if (status != ERROR_FILE_NOT_FOUND) RETURN_IF_FAILED(FromStatus(status));
            continue;
        }
        switch (node.flag) {
            case KeyFlag::Delete:
                break;
            case KeyFlag::NoRemove: {
                UniqueRegKey key;
                const LSTATUS status = ::RegOpenKeyExW(parent, node.name.c_str(), 0, kKeyAccess, key.put());
                // Without the key there is nothing below it to remove, so the walk moves on to the
                // next node.
                if (status == ERROR_FILE_NOT_FOUND) break;
                RETURN_IF_FAILED(FromStatus(status));
                RETURN_IF_FAILED(UnregisterNodes(key.get(), node.children));
                break;
            }
            case KeyFlag::Normal:
            case KeyFlag::ForceRemove:
                // The whole subtree goes, including entries the script does not list, so the
                // children are not walked.
                RETURN_IF_FAILED(DeleteTree(parent, node.name));
                break;
        }
    }
    return S_OK;
}

HRESULT RunRoot(const Root& root, bool perUser, bool doRegister) noexcept {
    HKEY base = root.hive;
    UniqueRegKey classes;
    // Only a classes root is redirected, to Software\Classes under the current user. Scripts that
    // name HKCU or HKLM keep their hive whatever the switch says.
    if (root.classes && perUser) {
        LSTATUS status;
        if (doRegister) {
            status = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, kKeyAccess, nullptr,
                                       classes.put(), nullptr);
        } else {
            // Opened, not created: removal should not leave a new key behind, and if the key is
            // missing there is nothing to undo.
            status = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, kKeyAccess, classes.put());
            if (status == ERROR_FILE_NOT_FOUND) return S_OK;
        }
        RETURN_IF_FAILED(FromStatus(status));
        // Borrowed from classes, which stays open until the walk below has returned.
        base = classes.get();
    }
    return doRegister ? RegisterNodes(base, root.children) : UnregisterNodes(base, root.children);
}

}  // namespace

HRESULT Registrar::AddReplacement(const wchar_t* name, const wchar_t* value) noexcept {
    if (!name || !value) return E_POINTER;
    return GuardExceptions([&]() -> HRESULT {
        for (auto& r : m_replacements) {
            // Names are compared without case, as in Substitute, so adding a name again overwrites
            // its value and the list holds one entry per name.
            if (::_wcsicmp(r.first.c_str(), name) == 0) {
                r.second = value;
                return S_OK;
            }
        }
        m_replacements.emplace_back(name, value);
        return S_OK;
    });
}

HRESULT Registrar::RegisterScript(const wchar_t* script) noexcept {
    if (!script) return E_POINTER;
    return Run(script, std::wcslen(script), true);
}

HRESULT Registrar::UnregisterScript(const wchar_t* script) noexcept {
    if (!script) return E_POINTER;
    return Run(script, std::wcslen(script), false);
}

// The length is passed separately because resource text may contain null characters; Tokenize then
// sees the whole text and does not stop at the first one.
HRESULT Registrar::Run(const wchar_t* script, size_t length, bool doRegister) noexcept {
    return GuardExceptions([&]() -> HRESULT {
        std::vector<Token> tokens;
        RETURN_IF_FAILED(Tokenize(script, length, tokens));
        std::vector<Root> roots;
        Parser parser(tokens, m_replacements);
        RETURN_IF_FAILED(parser.ParseScript(roots));
        // Roots are handled in script order for both directions. The first failure ends the run,
        // and roots already handled stay as they are.
        for (const Root& root : roots) RETURN_IF_FAILED(RunRoot(root, m_perUser, doRegister));
        return S_OK;
    });
}

// Takes UTF-16 little-endian text if it starts with the FF FE mark, and otherwise UTF-8 with or
// without its own mark. The resource has to be of type REGISTRY.
HRESULT Registrar::ResourceRegister(HMODULE module, UINT resourceId, bool doRegister) noexcept {
    HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (!info) return HRESULT_FROM_WIN32(::GetLastError());
    HGLOBAL loaded = ::LoadResource(module, info);
    const DWORD size = ::SizeofResource(module, info);
    const auto* bytes = static_cast<const unsigned char*>(loaded ? ::LockResource(loaded) : nullptr);
    if (!bytes) return HRESULT_FROM_WIN32(::GetLastError());

    return GuardExceptions([&]() -> HRESULT {
        if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
            // The two mark bytes are left out and the rest is counted in whole characters: 10
            // bytes give (10 - 2) / 2 = 4.
            std::wstring text((size - 2) / sizeof(wchar_t), L'\0');
            if (!text.empty()) std::memcpy(&text[0], bytes + 2, text.size() * sizeof(wchar_t));
            return Run(text.c_str(), text.size(), doRegister);
        }
        const char* utf8 = reinterpret_cast<const char*>(bytes);
        int count = static_cast<int>(size);
        if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            utf8 += 3;
            count -= 3;
        }
        // MultiByteToWideChar fails on a length of zero, so an empty script is handled here and
        // succeeds without doing anything.
        if (count == 0) return Run(L"", 0, doRegister);
        // The first call only measures. Malformed UTF-8 makes it return 0, which is reported as a
        // script error. With an explicit byte count the result includes no terminating null, so it
        // is the exact string size.
        const int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, count, nullptr, 0);
        if (chars <= 0) return REGISTRAR_E_SCRIPT;
        std::wstring text(static_cast<size_t>(chars), L'\0');
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, count, &text[0], chars);
        return Run(text.c_str(), text.size(), doRegister);
    });
}

}  // namespace tavel
