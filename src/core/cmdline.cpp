/*
 * Turns an argument list into a CommandLine, builds the matching usage and help text, and makes
 * paths absolute. Parsing walks the arguments once, resolves each long option against "config",
 * "help" and the caller's extra options, and stops at the first error. Callers pass the same
 * ExtraOption list to parsing and to the text functions, since nothing here remembers it between
 * calls.
 */
#include "core/cmdline.hpp"

#include <array>
#include <string_view>

namespace core {

CommandLine parse_command_line(const std::vector<std::string>& args, const std::vector<ExtraOption>& extra) {
  CommandLine cl;
  // Returns a copy of cl, so an error result still carries the values parsed before it.
  auto fail = [&cl](std::string msg) {
    cl.outcome = CommandLine::Outcome::usage_error;
    cl.error = std::move(msg);
    return cl;
  };
  // Help is only noted during the loop, so a bad argument after -h still gives a usage error.
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h") {
      help = true;
      continue;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      std::string_view body(a);
      body.remove_prefix(2);
      std::optional<std::string> inline_value;
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      std::vector<std::string_view> names{"config", "help"};
      for (const auto& e : extra) names.push_back(e.name);
      std::vector<std::string_view> matches;
      // An exact name wins over prefixes: with extras "log" and "log-level", --log picks the
      // first, while --lo is ambiguous.
      for (auto opt : names) {
        if (opt == body) {
          matches = {opt};
          break;
        }
        if (opt.starts_with(body)) matches.push_back(opt);
      }
      if (matches.empty()) return fail("unrecognized arguments: " + a);
      if (matches.size() > 1) return fail("ambiguous option: " + a);
      if (matches[0] == "help") {
        if (inline_value)
          return fail("argument -h/--help: ignored explicit argument '" + *inline_value + "'");
        help = true;
        continue;
      }
      const ExtraOption* chosen = nullptr;
      for (const auto& e : extra)
        if (e.name == matches[0]) chosen = &e;
      const std::string name(matches[0]);
      if (chosen && chosen->metavar.empty()) {
        if (inline_value)
          return fail("argument --" + name + ": ignored explicit argument '" + *inline_value + "'");
        // Creates the entry with an empty value; the key's presence tells that the option was
        // given.
        cl.extra[name].clear();
        continue;
      }
      std::string value;
      // An inline value is taken as it stands, so it may be empty or start with a dash.
      if (inline_value) {
        value = *inline_value;
      } else {
        // The value is the next argument, unless that one is itself an option.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
          return fail("argument --" + name + ": expected one argument");
        value = args[++i];
      }
      if (chosen)
        cl.extra[name] = std::move(value);
      else
        cl.config = std::move(value);
      continue;
    }
    return fail("unrecognized arguments: " + a);
  }
  if (help) cl.outcome = CommandLine::Outcome::help;
  return cl;
}

namespace {
std::string option_text(const ExtraOption& e) {
  return "--" + e.name + (e.metavar.empty() ? "" : " " + e.metavar);
}
}  // namespace

std::string usage_line(const std::string& program, const std::vector<ExtraOption>& extra) {
  std::string line = "usage: " + program + " [-h] [--config CONFIG]";
  for (const auto& e : extra) line += " [" + option_text(e) + "]";
  return line;
}

std::string help_text(const std::string& program, const std::vector<ExtraOption>& extra) {
  std::string text = usage_line(program, extra) +
                     "\n\n"
                     "options:\n"
                     "  -h, --help         show this help message and exit\n"
                     "  --config CONFIG\n";
  for (const auto& e : extra) {
    // Help text starts after 21 characters: "  --port PORT" has 13 and gets 8 spaces, while 20 or
    // more move the help to the next line.
    const std::string opt = "  " + option_text(e);
    // The help starts in the column of the other options' help, or on its own line.
    text += opt + (opt.size() < 20 ? std::string(21 - opt.size(), ' ') : "\n" + std::string(21, ' ')) +
            e.help + "\n";
  }
  return text;
}

std::string absolute_normalised(const std::string& path, const std::string& cwd) {
  std::string full = (!path.empty() && path[0] == '/') ? path : cwd + "/" + path;
  // These views point into full, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // At the root there is nothing to drop, so "../../x" against "/a" gives "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(comp);
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

}  // namespace core
