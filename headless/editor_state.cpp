/*
 * Keeps the open tabs with their unsaved text, the active tab, the last selection and the recently
 * used notes, and writes them out as JSON. mutex_ guards this state; find and close_tab take no
 * lock themselves and rely on the caller holding it. The active tab is stored as an index into
 * tabs_, so tabs are erased only through close_tab, which corrects that index. Saving, moving or
 * closing a note also updates the selection, so that it does not outlive the text or name it was
 * made for.
 */
#include "headless/editor_state.hpp"

#include <algorithm>

#include "headless/lines.hpp"
#include "ledrix_lib/json_text.hpp"

namespace ledrix::headless {
namespace {

// Writes the two members without braces, so that callers can add more members to the same object.
void append_ref(std::string& out, const NoteRef& note) {
  out += "\"vaultId\":";
  json_text::append_string(out, note.vault_id);
  out += ",\"relativePath\":";
  json_text::append_string(out, note.path);
}

}  // namespace

// The pointer leads into tabs_, so it is good only while the lock is held and no tab is added or
// erased.
EditorState::Tab* EditorState::find(const NoteRef& note) {
  for (Tab& tab : tabs_) {
    if (tab.note == note) return &tab;
  }
  return nullptr;
}

const EditorState::Tab* EditorState::find(const NoteRef& note) const {
  for (const Tab& tab : tabs_) {
    if (tab.note == note) return &tab;
  }
  return nullptr;
}

void EditorState::open_tab(const NoteRef& note) {
  const std::lock_guard lock(mutex_);
  // A tab that is already open keeps its unsaved text.
  if (find(note) == nullptr) tabs_.push_back({note, std::nullopt});
}

void EditorState::set_active(const NoteRef& note) {
  // open_tab locks mutex_ itself, so it has to be called before the lock is taken here.
  open_tab(note);
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].note == note) active_ = i;
  }
}

// An empty buffer still makes the tab dirty, because tabs_json asks whether there is a buffer, not
// whether it has text.
void EditorState::set_unsaved(const NoteRef& note, std::string buffer) {
  open_tab(note);
  const std::lock_guard lock(mutex_);
  find(note)->buffer = std::move(buffer);
}

// Walks the bytes before `offset`. UTF-8 continuation bytes and "\r" add no column, so columns
// count code points: on a line "é b" after a break, the "b" is at column 3 although "é" takes two
// bytes.
EditorState::Position EditorState::position_of(std::string_view content, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (line_break_ends_at(content, i)) {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80 && c != '\r') {
      ++p.column;
    }
  }
  return p;
}

bool EditorState::select(std::string_view text, std::string_view content) {
  const std::lock_guard lock(mutex_);
  if (!active_) return false;
  // The first occurrence is the one selected. When there is none, or no tab is active, the earlier
  // selection stays.
  const std::size_t at = content.find(text);
  if (at == std::string_view::npos) return false;
  selection_ = Selection{tabs_[*active_].note, std::string(text), position_of(content, at),
                         position_of(content, at + text.size())};
  return true;
}

std::optional<NoteRef> EditorState::active() const {
  const std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return tabs_[*active_].note;
}

bool EditorState::is_open(const NoteRef& note) const {
  const std::lock_guard lock(mutex_);
  return find(note) != nullptr;
}

std::optional<std::string> EditorState::unsaved(const NoteRef& note) const {
  const std::lock_guard lock(mutex_);
  const Tab* tab = find(note);
  // No value can mean that the note is not open or that its tab has no unsaved text; is_open tells
  // the two apart.
  if (tab == nullptr) return std::nullopt;
  return tab->buffer;
}

void EditorState::used(const NoteRef& note) {
  const std::lock_guard lock(mutex_);
  // Taking the note out first keeps it in the list once: using C in A, B, C gives C, A, B. The
  // list grows by at most one, so a single pop restores the limit.
  recent_.erase(std::remove(recent_.begin(), recent_.end(), note), recent_.end());
  recent_.push_front(note);
  if (recent_.size() > RECENT_LIMIT) recent_.pop_back();
}

void EditorState::saved(const NoteRef& note) {
  const std::lock_guard lock(mutex_);
  if (Tab* tab = find(note)) tab->buffer.reset();
  // The positions were worked out from the content given to select(), which the saved text need
  // not match.
  if (selection_ && selection_->note == note) selection_.reset();
}

// `at` must be a valid index. With tabs A, B, C and C active, closing A lowers the active index
// from 2 to 1. Closing an active B leaves index 1, now C; closing an active C falls back to B.
void EditorState::close_tab(std::size_t at) {
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(at));
  if (!active_) return;
  if (*active_ > at) {
    --*active_;
  } else if (*active_ == at) {
    if (tabs_.empty()) {
      active_.reset();
    } else if (at == tabs_.size()) {
      active_ = at - 1;
    }
  }
}

void EditorState::moved(const NoteRef& from, const NoteRef& to) {
  // Without this return the loop would take the note's own tab for one in the way and close it.
  if (from == to) return;
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].note != to) continue;
    // Only a tab of the moved note stands for `to` now.
    if (find(from) != nullptr) close_tab(i);
    // At most one tab stands for a note, and close_tab has shifted the indexes after it.
    break;
  }
  if (Tab* tab = find(from)) tab->note = to;
  if (selection_ && selection_->note == from) selection_->note = to;
  const bool was_recent = std::find(recent_.begin(), recent_.end(), from) != recent_.end();
  if (was_recent) {
    // An older mention of `to` goes first, or the rename would list it twice: to, X, from becomes
    // X, to.
    recent_.erase(std::remove(recent_.begin(), recent_.end(), to), recent_.end());
    std::replace(recent_.begin(), recent_.end(), from, to);
  }
}

void EditorState::closed(const NoteRef& note) {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].note == note) {
      close_tab(i);
      // Stops here because the erasure has moved the later tabs down by one.
      break;
    }
  }
  if (selection_ && selection_->note == note) selection_.reset();
  recent_.erase(std::remove(recent_.begin(), recent_.end(), note), recent_.end());
}

std::string EditorState::tabs_json() const {
  const std::lock_guard lock(mutex_);
  std::string out = "[";
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (i != 0) out += ',';
    out += '{';
    append_ref(out, tabs_[i].note);
    // An empty active_ equals no index, so without an active tab each one is written as false.
    out += active_ == i ? ",\"active\":true" : ",\"active\":false";
    out += tabs_[i].buffer ? ",\"dirty\":true}" : ",\"dirty\":false}";
  }
  out += ']';
  return out;
}

std::string EditorState::selection_json() const {
  const std::lock_guard lock(mutex_);
  if (!selection_) return "null";
  std::string out = "{";
  append_ref(out, selection_->note);
  out += ",\"text\":";
  json_text::append_string(out, selection_->text);
  auto position = [&](const char* name, const Position& p) {
    out += ",\"";
    out += name;
    out += "\":{\"line\":";
    json_text::append_number(out, p.line);
    out += ",\"column\":";
    json_text::append_number(out, p.column);
    out += '}';
  };
  position("from", selection_->from);
  position("to", selection_->to);
  out += '}';
  return out;
}

std::string EditorState::recent_json() const {
  const std::lock_guard lock(mutex_);
  std::string out = "[";
  for (const NoteRef& note : recent_) {
    // Only the opening bracket is there before the first note, so a longer text means that a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += '{';
    append_ref(out, note);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace ledrix::headless
