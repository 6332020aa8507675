#include "kovra/core/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <wchar.h>

#include "kovra/core/printable.h"

namespace kovra {
namespace {
const char* detail = nullptr;

// The message is formatted into a buffer of this size, its terminating NUL
// included, as the installation's software does.
constexpr size_t kBufferSize = 1024;

// One conversion, spec with its value, as snprintf gives it.
template <class T>
std::string Convert(const std::string& spec, T value) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return "";
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string big(size_t(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(size_t(n));
  return big;
}

// format with its arguments, each converted argument passed through
// EscapeControls: a path in a message is the installation's (or the
// user's), and may hold bytes a terminal takes as commands, while the
// format's own text (its newline) is the program's and stays as it is. A
// %n writes nothing, %m is the system's text for errno; a conversion this
// does not know ends the message with the rest of the format as it stands.
std::string FormatEscaped(const char* format, va_list args) {
  const int error = errno;  // for %m, before anything here can change it
  std::string out;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string spec = "%";
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) spec += *p++;
    if (*p == '*') {
      spec += std::to_string(va_arg(args, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      ++p;
      std::string precision = ".";
      if (*p == '*') {
        const int value = va_arg(args, int);
        // Appended rather than "." + ...: GCC 12 warns falsely (-Wrestrict)
        // on operator+ with a literal first.
        precision.clear();
        if (value >= 0) precision.append(".").append(std::to_string(value));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision += *p++;
      }
      spec += precision;
    }
    std::string length;
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) length += *p++;
    const char conversion = *p;
    if (conversion == '\0') {
      out += start;
      break;
    }
    ++p;
    spec += length;
    spec += conversion;
    std::string value;
    switch (conversion) {
      case 'd':
      case 'i':
        if (length == "l") {
          value = Convert(spec, va_arg(args, long));
        } else if (length == "ll" || length == "q") {
          value = Convert(spec, va_arg(args, long long));
        } else if (length == "j") {
          value = Convert(spec, va_arg(args, intmax_t));
        } else if (length == "z") {
          value = Convert(spec, va_arg(args, ssize_t));
        } else if (length == "t") {
          value = Convert(spec, va_arg(args, ptrdiff_t));
        } else {
          value = Convert(spec, va_arg(args, int));
        }
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (length == "l") {
          value = Convert(spec, va_arg(args, unsigned long));
        } else if (length == "ll" || length == "q") {
          value = Convert(spec, va_arg(args, unsigned long long));
        } else if (length == "j") {
          value = Convert(spec, va_arg(args, uintmax_t));
        } else if (length == "z") {
          value = Convert(spec, va_arg(args, size_t));
        } else if (length == "t") {
          value = Convert(spec, va_arg(args, ptrdiff_t));
        } else {
          value = Convert(spec, va_arg(args, unsigned));
        }
        break;
      case 'c':
        if (length == "l") {
          value = Convert(spec, va_arg(args, wint_t));
        } else {
          value = Convert(spec, va_arg(args, int));
        }
        break;
      case 's':
        if (length == "l") {
          const wchar_t* text = va_arg(args, const wchar_t*);
          value = Convert(spec, text != nullptr ? text : L"(null)");
        } else {
          const char* text = va_arg(args, const char*);
          value = Convert(spec, text != nullptr ? text : "(null)");
        }
        break;
      case 'p':
        value = Convert(spec, va_arg(args, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") {
          value = Convert(spec, va_arg(args, long double));
        } else {
          value = Convert(spec, va_arg(args, double));
        }
        break;
      case 'n':
        (void)va_arg(args, void*);
        break;
      case 'm':
        value = Convert(spec.substr(0, spec.size() - 1) + "s", std::strerror(error));
        break;
      default:
        out += start;
        p = start + std::strlen(start);
        continue;
    }
    out += EscapeControls(value);
  }
  if (out.size() >= kBufferSize) {
    out.resize(kBufferSize - 1);
    // Not the first bytes of a character cut off at the end.
    size_t lead = out.size();
    while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const unsigned char c = static_cast<unsigned char>(out[lead - 1]);
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (out.size() - (lead - 1) < want) out.resize(lead - 1);
    }
  }
  return out;
}

}  // namespace

FatalErrorFunction FatalError = DefaultFatalError;

const char* FatalErrorDetail() { return detail ? detail : ""; }

void FatalErrorExit(int exitCode, const char* format, va_list args) {
  const std::string message = FormatEscaped(format, args);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  const char* reason = FatalErrorDetail();
  if (*reason != '\0') std::fprintf(stderr, "\n(%s)\n", EscapeControls(reason).c_str());
  std::exit(exitCode);
}

void DefaultFatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FatalErrorExit(1, format, args);
}

FatalDetail::FatalDetail(const char* reason) : previous_(detail) {
  detail = reason ? reason : "";
}

FatalDetail::~FatalDetail() { detail = previous_; }

}  // namespace kovra
