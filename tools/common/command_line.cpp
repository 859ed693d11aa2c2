/*
 * Wraps a CLI11 application: each tool declares its positionals and options through add_* calls,
 * then calls parse once. Each add_* binds a CLI11 option to the caller's variable. Counts and
 * seconds are range-checked by the within validator, and a repeated option keeps its last value.
 * parse turns CLI11's exceptions into usage_error messages in the tools' own wording, and prints
 * help or version itself, returning false for them. After a successful parse it rejects any
 * leftover arguments, which allow_extras lets through so they can be reported here.
 */
#include "tools/common/command_line.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "tools/common/shown_argument.h"
#include "tools/common/tool_errors.h"
#include "tools/common/version.h"

namespace reflector::tools {
namespace {

template <typename Number>
std::string number_text(Number number) {
  std::ostringstream out;
  out << number;
  return out.str();
}

// CLI11 converts; the message says what was expected in the tool's words.
template <typename Number>
CLI::Validator within(Number least, Number most, const char* kind, const char* unit) {
  const std::string range = number_text(least) + " to " + number_text(most) + unit;
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        Number number{};
        // Text that does not convert, or that converts to infinity or NaN for the seconds options,
        // gets the message naming the expected kind, e.g. "abc" for a count from 1 to 10 gives
        // "must be a whole number from 1 to 10, not" followed by the quoted text.
        if (!CLI::detail::lexical_cast(text, number) || !std::isfinite(static_cast<double>(number))) {
          return std::string("must be ") + kind + " from " + range + ", not " + quoted_argument(text);
        }
        // Only a convertible number outside the range reaches here, e.g. 0 for a range of 1 to 10
        // gives "must be from 1 to 10, not" followed by the shown argument.
        if (number < least || number > most) {
          return "must be from " + range + ", not " + shown_argument(text);
        }
        return {};
      },
      "", "");
}

// "-4 excludes -6" as the tools say it.
std::string exclusion_text(const std::string& message) {
  const std::string separator = " excludes ";
  const auto at = message.find(separator);
  // A message without the separator is passed through one_line unchanged in wording.
  if (at == std::string::npos) return one_line(message);
  // For example, "-4 excludes -6" becomes "-4 and -6 exclude each other".
  return message.substr(0, at) + " and " + message.substr(at + separator.size()) +
         " exclude each other";
}

// The option's name as CLI11's message starts: "--tries: ...".
std::string option_named_in(const std::string& message) {
  return message.substr(0, message.find(':'));
}

}  // namespace

command_line::command_line(const std::string& name, std::string help)
    : name_(name), help_(std::move(help)), app_(std::make_unique<CLI::App>("", name)) {
  app_->set_help_flag("-h,--help");
  app_->set_version_flag("--version", project_version());
  app_->allow_extras();  // reported below in the tools' own words
}

command_line::~command_line() = default;

void command_line::add_positional(const std::string& name, std::string& into) {
  app_->add_option(name, into)->required();
  // Names collect space-separated for the usage messages: adding "host", then the optional "port",
  // gives "host [port]".
  positional_names_ += (positional_names_.empty() ? "" : " ") + name;
}

void command_line::add_optional_positional(const std::string& name,
                                           std::optional<std::string>& into) {
  // With the callback form, into stays nullopt unless the argument is given.
  app_->add_option_function<std::string>(name, [&into](const std::string& text) { into = text; });
  positional_names_ += (positional_names_.empty() ? "[" : " [") + name + "]";
}

void command_line::add_flag(const std::string& name, bool& into) { app_->add_flag(name, into); }

void command_line::add_text(const std::string& name, std::optional<std::string>& into) {
  app_->add_option_function<std::string>(name, [&into](const std::string& text) { into = text; })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void command_line::add_count(const std::string& name, unsigned& into, unsigned least,
                             unsigned most) {
  app_->add_option(name, into)
      ->check(within(least, most, "a whole number", ""))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void command_line::add_count(const std::string& name, std::optional<std::uint64_t>& into,
                             std::uint64_t least, std::uint64_t most) {
  app_->add_option_function<std::uint64_t>(name, [&into](const std::uint64_t& n) { into = n; })
      ->check(within(least, most, "a whole number", ""))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void command_line::add_seconds(const std::string& name, double& into, double least,
                               double most) {
  app_->add_option(name, into)
      ->check(within(least, most, "a number", " seconds"))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void command_line::add_seconds(const std::string& name, std::optional<double>& into,
                               double least, double most) {
  app_->add_option_function<double>(name, [&into](const double& s) { into = s; })
      ->check(within(least, most, "a number", " seconds"))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void command_line::add_family(address_family& into) {
  auto* ipv4 = app_->add_flag_callback("-4", [&into] { into = address_family::ipv4; });
  auto* ipv6 = app_->add_flag_callback("-6", [&into] { into = address_family::ipv6; });
  // At most one of -4 and -6 may appear; with neither, into keeps whatever value it had.
  ipv4->excludes(ipv6);
}

void command_line::exclude(const std::string& first, const std::string& second) {
  // Both names must already have been added, since CLI11's get_option throws for an unknown name.
  app_->get_option(first)->excludes(app_->get_option(second));
}

bool command_line::parse(const std::vector<std::string>& args) {
  try {
    // CLI11's vector overload of parse consumes its arguments from the back, so they are handed
    // over reversed.
    app_->parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp&) {
    std::fputs(help_.c_str(), stdout);
    return false;
  } catch (const CLI::CallForVersion&) {
    // Only the first word of the name is printed, so "tool sub" shows as "tool".
    const std::string program = name_.substr(0, name_.find(' '));
    std::printf("%s %s\n", program.c_str(), project_version().c_str());
    return false;
  } catch (const CLI::RequiredError&) {
    reject_extras();  // an unknown option explains a missing argument best
    throw usage_error("missing argument: expected " + positional_names_);
  } catch (const CLI::ExcludesError& error) {
    throw usage_error(exclusion_text(error.what()));
  } catch (const CLI::ArgumentMismatch& error) {
    const std::string message = error.what();
    // CLI11's mismatch message names the option before a colon. Only a message mentioning
    // "missing" is rewritten as the option needing a value.
    if (message.find("missing") == std::string::npos) throw usage_error(one_line(message));
    throw usage_error("option " + option_named_in(message) + " needs a value");
  } catch (const CLI::ParseError& error) {
    throw usage_error(one_line(error.what()));
  }
  reject_extras();
  return true;
}

void command_line::reject_extras() const {
  for (const std::string& extra : app_->remaining()) {
    // A bare "--", which separates options from arguments, is not itself an error.
    if (extra == "--") continue;
    // A lone "-" counts as an argument, not as an option.
    if (extra.size() > 1 && extra[0] == '-') {
      throw usage_error("unknown option " + quoted_argument(extra));
    }
    throw usage_error("unexpected argument " + quoted_argument(extra) + ": " +
                      (positional_names_.empty() ? "only options are taken"
                                                 : "expected " + positional_names_));
  }
}

}  // namespace reflector::tools
