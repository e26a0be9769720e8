// Conversion between the programs' 8-bit texts and the UTF-16 texts of Windows' wide calls.
//
// Everywhere but inside the Windows platform layer, names are 8-bit texts in UTF-8. Windows file
// names are any sequence of 16-bit units, unpaired surrogates included, so the 8-bit form is the
// generalisation of UTF-8 that spells an unpaired surrogate as the three bytes its code point
// would take (ED A0 80 to ED BF BF). Every Windows name thus has exactly one 8-bit form and comes
// back from it unchanged: a name from the command line reaches the very file it named, and no
// other, which matters most to the deletion of inputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tilekit {

// The 8-bit form of a UTF-16 text: UTF-8, with each unpaired surrogate as its three bytes.
std::string utf8_from_utf16(std::u16string_view text);

// The UTF-16 text whose 8-bit form is `text` exactly. Returns false, leaving `wide` unspecified,
// when `text` is no such form: a byte that starts no sequence, a sequence cut short or spelt with
// more bytes than it needs, a value past U+10FFFF, or a surrogate pair spelt as two separate
// surrogates (its form is the four-byte sequence).
bool utf16_from_utf8(std::string_view text, std::u16string& wide);

// The same for showing a text: each byte that belongs to no sequence becomes U+FFFD.
std::u16string utf16_for_display(std::string_view text);

#ifdef _WIN32
// The arguments of the wide entry point (wmain) in their 8-bit form, as the argc and argv that the
// runs take.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, wchar_t** argv);
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;
  int count() const { return static_cast<int>(texts_.size()); }
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // to texts_, then a null pointer as argv[argc]
};
#endif

}  // namespace tilekit
