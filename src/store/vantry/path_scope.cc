#include "store/vantry/path_scope.h"

#include <bitset>
#include <optional>

#include "base/strings.h"

namespace store {
namespace {

// A glob compiles to a small automaton over bytes: each edge is labelled with
// the set of bytes it consumes, epsilon edges join the pieces. Two globs
// overlap exactly when the pair automaton reaches a pair of accepting states.
using ByteSet = std::bitset<256>;

std::vector<std::string_view> Segments(std::string_view glob) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = glob.find('/', start);
    out.push_back(glob.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

struct Edge {
  ByteSet label;
  int to = 0;
};

struct State {
  std::vector<Edge> edges;
  std::vector<int> epsilon;
};

struct Automaton {
  std::vector<State> states;
  int start = 0;
  int accept = 0;

  int Add() {
    states.emplace_back();
    return static_cast<int>(states.size()) - 1;
  }
  void Link(int from, const ByteSet& label, int to) { states[from].edges.push_back({label, to}); }
  void Skip(int from, int to) { states[from].epsilon.push_back(to); }
};

ByteSet AnyByte() { return ByteSet().set(); }

ByteSet AnyButSlash() {
  ByteSet s = AnyByte();
  s.reset('/');
  return s;
}

ByteSet One(unsigned char c) {
  ByteSet s;
  s.set(c);
  return s;
}

ByteSet Continuation() {
  ByteSet s;
  for (int c = 0x80; c < 0xC0; ++c) s.set(c);
  return s;
}

// Parses "[...]" at `pos` (the "["); returns the class without "/" and moves
// `pos` past the "]", or nothing when the class is not closed.
std::optional<ByteSet> ParseClass(std::string_view glob, size_t& pos) {
  size_t i = pos + 1;
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  ByteSet set;
  bool first = true;
  while (i < glob.size() && (glob[i] != ']' || first)) {
    unsigned char lo = static_cast<unsigned char>(glob[i]);
    if (lo == '\\' && i + 1 < glob.size()) lo = static_cast<unsigned char>(glob[++i]);
    unsigned char hi = lo;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = static_cast<unsigned char>(glob[i + 2]);
      i += 2;
    }
    for (int c = lo; c <= hi; ++c) set.set(c);
    first = false;
    ++i;
  }
  if (i >= glob.size()) return std::nullopt;
  pos = i + 1;
  if (negate) set.flip();
  set.reset('/');
  return set;
}

// Appends one segment that is not "**" at state `cur`; returns the state after it.
int CompileSegment(Automaton& a, std::string_view seg, int cur) {
  for (size_t i = 0; i < seg.size();) {
    const char c = seg[i];
    if (c == '*') {
      while (i < seg.size() && seg[i] == '*') ++i;
      const int loop = a.Add();
      a.Skip(cur, loop);
      a.Link(loop, AnyButSlash(), loop);
      cur = loop;
      continue;
    }
    const int next = a.Add();
    if (c == '?') {
      // One character: a lead byte and the continuation bytes of its UTF-8 form.
      ByteSet lead = AnyButSlash() & ~Continuation();
      a.Link(cur, lead, next);
      a.Link(next, Continuation(), next);
      ++i;
    } else if (c == '[') {
      size_t pos = i;
      auto set = ParseClass(seg, pos);
      a.Link(cur, set ? *set : One('['), next);  // NormalizePathGlob refuses an open class
      i = set ? pos : i + 1;
    } else {
      unsigned char lit = static_cast<unsigned char>(c);
      if (c == '\\' && i + 1 < seg.size()) lit = static_cast<unsigned char>(seg[++i]);
      a.Link(cur, One(lit), next);
      ++i;
    }
    cur = next;
  }
  return cur;
}

Automaton Compile(std::string_view glob) {
  Automaton a;
  a.start = a.Add();
  int cur = a.start;
  const auto segments = Segments(glob);
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (segments[i] == "**") {
      if (last) {
        // Everything below: one byte or more.
        const int rest = a.Add();
        a.Link(cur, AnyByte(), rest);
        a.Link(rest, AnyByte(), rest);
        cur = rest;
      } else {
        // Zero or more whole segments, each with its "/".
        const int loop = a.Add();
        const int after = a.Add();
        a.Skip(cur, after);
        a.Skip(cur, loop);
        a.Link(loop, AnyByte(), loop);
        a.Link(loop, One('/'), after);
        cur = after;
      }
      continue;
    }
    cur = CompileSegment(a, segments[i], cur);
    if (!last) {
      const int next = a.Add();
      a.Link(cur, One('/'), next);
      cur = next;
    }
  }
  // A pathspec also matches everything below what it names.
  a.accept = a.Add();
  const int below = a.Add();
  a.Skip(cur, a.accept);
  a.Link(cur, One('/'), below);
  a.Link(below, AnyByte(), below);
  a.Skip(below, a.accept);
  return a;
}

bool BothAccept(const Automaton& a, const Automaton& b) {
  const size_t nb = b.states.size();
  std::vector<char> seen(a.states.size() * nb, 0);
  std::vector<std::pair<int, int>> todo{{a.start, b.start}};
  seen[static_cast<size_t>(a.start) * nb + static_cast<size_t>(b.start)] = 1;
  auto visit = [&](int p, int q) {
    char& s = seen[static_cast<size_t>(p) * nb + static_cast<size_t>(q)];
    if (!s) {
      s = 1;
      todo.emplace_back(p, q);
    }
  };
  while (!todo.empty()) {
    auto [p, q] = todo.back();
    todo.pop_back();
    if (p == a.accept && q == b.accept) return true;
    for (int e : a.states[p].epsilon) visit(e, q);
    for (int e : b.states[q].epsilon) visit(p, e);
    for (const auto& ea : a.states[p].edges)
      for (const auto& eb : b.states[q].edges)
        if ((ea.label & eb.label).any()) visit(ea.to, eb.to);
  }
  return false;
}

bool Matches(const Automaton& a, std::string_view path) {
  std::vector<char> current(a.states.size(), 0), next(a.states.size(), 0);
  auto close = [&](std::vector<char>& set) {
    std::vector<int> todo;
    for (size_t i = 0; i < set.size(); ++i)
      if (set[i]) todo.push_back(static_cast<int>(i));
    while (!todo.empty()) {
      const int s = todo.back();
      todo.pop_back();
      for (int e : a.states[s].epsilon)
        if (!set[e]) {
          set[e] = 1;
          todo.push_back(e);
        }
    }
  };
  current[a.start] = 1;
  close(current);
  for (unsigned char c : path) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t s = 0; s < current.size(); ++s)
      if (current[s])
        for (const auto& e : a.states[s].edges)
          if (e.label.test(c)) next[e.to] = 1;
    close(next);
    current.swap(next);
  }
  return current[a.accept] != 0;
}

}  // namespace

Result<std::string> NormalizePathGlob(std::string_view glob) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(InvalidInputError("path glob " + Quote(glob) + " " + std::string(why)));
  };
  if (glob.empty()) return refuse("is empty");
  if (glob.front() == '/') return refuse("must be relative to the repository's top");
  if (glob.front() == ':') return refuse("uses pathspec magic, which scopes do not take");
  for (unsigned char c : glob)
    if (c < 0x20 || c == 0x7f) return refuse("holds a control character");
  std::string out;
  for (const auto& seg : Segments(glob)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return refuse("may not leave the repository (\"..\")");
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '\\') {
        ++i;
      } else if (seg[i] == '[') {
        size_t pos = i;
        if (!ParseClass(seg, pos)) return refuse("has a \"[\" that is not closed");
        i = pos - 1;
      }
    }
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) out = "**";  // "." is the whole repository
  return out;
}

bool PathGlobsOverlap(std::string_view a, std::string_view b) {
  // Every path a glob matches starts with its text before the first
  // wildcard, so two globs whose such texts differ early cannot meet; most
  // pairs of a big run end here, before any automaton is built.
  auto literal = [](std::string_view g) { return g.substr(0, std::min(g.find_first_of("*?[\\"), g.size())); };
  const std::string_view la = literal(a), lb = literal(b);
  const size_t common = std::min(la.size(), lb.size());
  if (la.substr(0, common) != lb.substr(0, common)) return false;
  return BothAccept(Compile(a), Compile(b));
}

std::optional<ScopeOverlap> FindScopeOverlap(const std::vector<std::string>& left,
                                             const std::vector<std::string>& right) {
  for (const auto& a : left)
    for (const auto& b : right)
      if (PathGlobsOverlap(a, b)) return ScopeOverlap{a, b};
  return std::nullopt;
}

bool PathInGlob(std::string_view path, std::string_view glob) { return Matches(Compile(glob), path); }

}  // namespace store
