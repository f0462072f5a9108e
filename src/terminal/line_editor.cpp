#include "terminal/line_editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

namespace terragram {
namespace {

// libedit decodes multibyte characters in the thread's locale. The program
// itself keeps the C locale (command words are folded with tolower there),
// so the user's character type applies to this thread only while editing.
class LocaleScope {
 public:
  explicit LocaleScope(locale_t locale)
      : previous_(locale != locale_t{} ? uselocale(locale) : locale_t{}) {}
  ~LocaleScope() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  locale_t previous_;
};

// The user's character type; when that is plain ASCII (the C locale, often
// inherited by accident) UTF-8 instead, which nearly every terminal sends:
// in an ASCII locale libedit would silently drop every non-ASCII byte typed.
locale_t editingLocale() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t{});
  if (user != locale_t{} && std::strcmp(nl_langinfo_l(CODESET, user), "ANSI_X3.4-1968") != 0) {
    return user;
  }
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return user;
  if (user != locale_t{}) freelocale(user);
  return utf8;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Keys beyond libedit's emacs defaults, so that the common terminals'
// Home/End/Delete and word motions work also where the terminal description
// lacks them, and Ctrl-U erases up to the cursor as in most shells.
constexpr const char* kBindings[][2] = {
    {"^U", "vi-kill-line-prev"},  {"\\e[1~", "ed-move-to-beg"}, {"\\e[7~", "ed-move-to-beg"},
    {"\\e[4~", "ed-move-to-end"}, {"\\e[8~", "ed-move-to-end"}, {"\\e[1;5D", "ed-prev-word"},
    {"\\e[1;5C", "em-next-word"}, {"\\e[1;3D", "ed-prev-word"}, {"\\e[1;3C", "em-next-word"},
    {"\\e[3~", "ed-delete-next-char"},
    {"^I", "ed-insert"},  // a tab is part of a token, as on a pipe; nothing completes
};

}  // namespace

struct LineEditor::State {
  explicit State(const std::string& historyPath) : file(historyPath) {
    locale = editingLocale();
    LocaleScope scope(locale);
    entries = history_init();
    editLine = el_init("terragram", stdin, stdout, stderr);
    if (!ready()) return;
    HistEvent event;
    ::history(entries, &event, H_SETSIZE, static_cast<int>(kHistoryLimit));
    for (const std::string& line : file.load()) {
      ::history(entries, &event, H_ENTER, line.c_str());
      last = line;
    }
    el_set(editLine, EL_CLIENTDATA, this);
    el_set(editLine, EL_EDITOR, "emacs");
    el_set(editLine, EL_SIGNAL, 1);  // window size changes, suspend and resume
    el_set(editLine, EL_PROMPT, &State::promptOf);
    el_set(editLine, EL_HIST, ::history, entries);
    // While a line is edited the terminal sends no signals: Ctrl-C and
    // Ctrl-Z arrive as keys. Outside the prompt (a long map, say) they keep
    // their usual effect.
    el_set(editLine, EL_SETTY, "-d", "-isig", nullptr);
    for (const KeyFunction& f : kKeyFunctions) {
      // The wide form keeps the names as given; the narrow one would copy
      // them and never free the copies.
      el_wset(editLine, EL_ADDFN, f.name, f.help, f.function);
      el_wset(editLine, EL_BIND, f.key, f.name, nullptr);
    }
    for (const auto& [key, function] : kBindings) {
      el_set(editLine, EL_BIND, key, function, nullptr);
    }
    el_source(editLine, nullptr);  // the user's ~/.editrc, if any
  }
  ~State() { release(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void release() {
    if (editLine != nullptr) el_end(editLine);  // restores the terminal
    if (entries != nullptr) history_end(entries);
    if (locale != locale_t{}) freelocale(locale);
    editLine = nullptr;
    entries = nullptr;
    locale = locale_t{};
  }

  bool ready() const { return editLine != nullptr && entries != nullptr; }

  static State& of(EditLine* editLine) {
    void* data = nullptr;
    el_get(editLine, EL_CLIENTDATA, &data);
    return *static_cast<State*>(data);
  }

  static char* promptOf(EditLine* editLine) { return of(editLine).prompt.data(); }

  // Ctrl-C abandons the line. It reaches libedit as an ordinary key, not as
  // SIGINT: a signal would race with libedit, which puts the terminal back
  // into its normal mode when one arrives, and could end the program.
  static unsigned char abandonLine(EditLine* editLine, int) {
    of(editLine).abandoned = true;
    return CC_EOF;
  }

  // Ctrl-D ends the input on an empty line and deletes the character under
  // the cursor otherwise. (libedit's own binding also writes "^D" to the
  // screen; the end of input then looks the same as on a stream.)
  static unsigned char deleteOrEnd(EditLine* editLine, int) {
    const LineInfo* line = el_line(editLine);
    if (line->buffer == line->lastchar) return CC_EOF;
    if (line->cursor == line->lastchar) return CC_ERROR;
    el_cursor(editLine, 1);
    el_deletestr(editLine, 1);
    return CC_REFRESH;
  }

  // Ctrl-Z stops the program as the terminal would have. libedit's signal
  // handling restores the terminal before the stop and the line after it.
  static unsigned char suspend(EditLine*, int) {
    raise(SIGTSTP);
    return CC_REDISPLAY;  // the shell has written over the line meanwhile
  }

  struct KeyFunction {
    const wchar_t* name;
    const wchar_t* help;
    unsigned char (*function)(EditLine*, int);
    const wchar_t* key;
  };
  static constexpr KeyFunction kKeyFunctions[] = {
      {L"terragram-delete-or-end", L"Delete a character or end the input", &deleteOrEnd, L"^D"},
      {L"terragram-abandon-line", L"Abandon the line", &abandonLine, L"^C"},
      {L"terragram-suspend", L"Suspend the program", &suspend, L"^Z"},
  };

  // Blank lines and a repeat of the line before are not kept.
  void remember(const std::string& line) {
    if (blank(line) || line == last) return;
    HistEvent event;
    ::history(entries, &event, H_ENTER, line.c_str());
    last = line;
    if (file.append(line) || warned) return;
    const std::string reason = std::strerror(errno);
    warned = true;
    std::cerr << "terragram: cannot save the history in " << file.path() << ": " << reason
              << std::endl;
  }

  HistoryFile file;
  locale_t locale{};
  History* entries = nullptr;
  EditLine* editLine = nullptr;
  std::string prompt;
  std::string last;  // the newest history entry
  bool warned = false;
  bool abandoned = false;  // Ctrl-C ended the last read
};

bool interactiveTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

LineEditor::LineEditor(std::string historyPath) : historyPath_(std::move(historyPath)) {}

LineEditor::~LineEditor() = default;

LineEditor::State& LineEditor::state() {
  if (!state_) state_ = std::make_unique<State>(historyPath_);
  return *state_;
}

bool LineEditor::readLine(std::string_view prompt, std::string& line) {
  State& s = state();
  if (!s.ready()) {
    // Without libedit the terminal is read like any stream.
    const bool read = fallback_.readLine(prompt, line);
    failed_ = !fallback_.good();
    atEnd_ = fallback_.atEnd();
    return read;
  }
  s.prompt.assign(prompt);
  std::cout.flush();
  int count = 0;
  const char* text = nullptr;
  int readError = 0;
  s.abandoned = false;
  {
    LocaleScope scope(s.locale);
    errno = 0;
    text = el_gets(s.editLine, &count);
    readError = errno;
  }
  if (s.abandoned || (count < 0 && readError == EINTR)) {
    // The abandoned line stays on the screen, marked as a shell marks it;
    // the next prompt starts below. (Writing the rest of the line moves the
    // cursor to its end.)
    const LineInfo* abandoned = el_line(s.editLine);
    std::cout << std::string(abandoned->cursor, abandoned->lastchar) << (s.abandoned ? "^C" : "")
              << "\n"
              << std::flush;
    line.clear();
    return true;
  }
  if (text == nullptr || count <= 0) {
    failed_ = true;
    atEnd_ = true;
    if (count < 0) readError_ = readError != 0 ? readError : EIO;
    return false;
  }
  line.assign(text, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  s.remember(line);
  return true;
}

bool LineEditor::good() { return !failed_; }

int LineEditor::readError() { return state_ && !state_->ready() ? fallback_.readError() : readError_; }

bool LineEditor::atEnd() { return atEnd_; }

void LineEditor::clear() {
  failed_ = false;
  fallback_.clear();
}

}  // namespace terragram
