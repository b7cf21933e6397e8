// Dial on any phone book, any stored number and any typed entry, against a modem that answers
// with any bytes: the dial command on the wire is the one the book gives (cut to what the
// command buffer holds), and Dial reports a connection exactly when one of the modem's lines,
// as assembled (control bytes dropped, a full line ended by the byte that finds it full),
// begins with CONNECT. When none does, ESC ends the wait and the hang-up follows.
//
// Input: a flag byte (bit 0 answer y to "Dial <stored>?", bit 1 pulse dialling), the stored
// number, the typed entry and MODEM.CFG, each after a length byte (a length word for the file),
// then the modem's bytes.
#include <cstdio>
#include <vector>

#include "modem/modem.h"
#include "modem/text.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr size_t RESPONSE_MAX = 79;

// The first word of a text, as "%255s" reads it; false when there is none.
bool first_word(const std::string& text, std::string& word) {
  char buf[256];
  if (std::sscanf(text.c_str(), "%255s", buf) != 1) return false;
  word = buf;
  return true;
}

std::string expected_number(const std::string& typed_word, const std::string& book) {
  std::string number = typed_word;
  bool name_found = false;
  for (const std::string& l : fuzz::file_lines(book)) {
    std::string line(l.c_str());  // a zero byte ends the line as the driver sees it
    if (line.empty() || line[0] != 'N') continue;
    auto text_at = [&](size_t at) { return at <= line.size() ? line.substr(at) : std::string(); };
    if (line.size() > 1 && line[1] == 'A') {
      if (text_at(5).compare(0, typed_word.size(), typed_word) == 0) name_found = true;
    } else if (line.size() > 1 && line[1] == 'U' && name_found) {
      std::string w;
      if (first_word(text_at(7), w)) number = w;
      break;
    }
  }
  return number;
}

bool modem_connects(const std::string& bytes) {
  std::string line;
  for (char ch : bytes) {
    uint8_t c = uint8_t(ch);
    if (c == '\n' || line.size() == RESPONSE_MAX) {
      if (line.compare(0, 7, "CONNECT") == 0) return true;
      line.clear();
      continue;
    }
    if (c >= ' ') line += char(c);
  }
  return false;
}

std::string without_line_keys(std::string s) {
  std::string out;
  for (char c : s)
    if (c != 8 && c != 10 && c != 13 && c != 27) out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  uint8_t flags = in.byte();
  std::string stored = in.take(in.byte());
  stored = std::string(stored.c_str());  // a setting ends at its first zero
  std::string typed = without_line_keys(in.take(in.byte() + 16u));
  std::string book = in.take(in.word() % 4096);
  std::string modem = in.take(QUEUE_SIZE);

  fuzz::reset_all();
  fuzz::wire line;
  line.install();
  init1[0] = init2[0] = hangup[0] = '\0';
  text_copy(dial, stored.c_str(), SETTING_TEXT);
  pulsedial = (flags & 2) ? 1 : 0;
  fake::files["modem.cfg"] = book;
  bool use_stored = !stored.empty() && (flags & 1);
  if (!stored.empty()) fake::push_key(use_stored ? 'y' : 'n');
  if (!use_stored) fake::push_line(typed);
  fuzz::receive(reinterpret_cast<const uint8_t*>(modem.data()), modem.size());
  bool esc_sent = false;
  fake::idle = [&] {
    // The user gives up once the modem has said all it has to say.
    if (!esc_sent && fake::keys_left() == 0 && inque.count.load() == 0) {
      fake::push_key(27);
      esc_sent = true;
    }
  };

  int16_t result = -1;
  try {
    result = Dial();
  } catch (const fake::exit_called& e) {
    FUZZ_CHECK(false, "Dial ended the program (status %d)", e.status);
  } catch (const fake::stuck& s) {
    FUZZ_CHECK(false, "stuck in %s", s.where.c_str());
  }
  FUZZ_CHECK(fake::open_files == 0, "MODEM.CFG left open");
  FUZZ_CHECK(fuzz::text_ok(dial), "dial runs past its 257 bytes");
  std::string sent = line.take();

  std::string word;
  if (!use_stored && !first_word(typed.substr(0, 255), word)) {
    FUZZ_CHECK(result == 0, "Dial went on without a number");
    FUZZ_CHECK(sent.empty(), "something was sent without a number to dial");
    return 0;
  }
  std::string number = use_stored ? stored : expected_number(word, book);
  FUZZ_CHECK(number == dial, "dial is \"%s\", the book gives \"%s\"", dial, number.c_str());
  std::string command = (pulsedial ? "ATDP" : "ATDT") + number;
  if (command.size() > 79) command.resize(79);
  command += '\r';
  FUZZ_CHECK(sent.compare(0, command.size(), command) == 0, "dial command on the wire differs");
  bool connects = modem_connects(modem);
  FUZZ_CHECK(result == (connects ? 1 : 0), "Dial returned %d, the modem's lines say %d", result,
             int(connects));
  if (!connects) {
    FUZZ_CHECK(esc_sent, "no connection and no ESC, yet Dial returned");
    FUZZ_CHECK(sent.find("+++\rATH0\r", command.size()) != std::string::npos,
               "no hang-up after the aborted wait");
  }
  return 0;
}
