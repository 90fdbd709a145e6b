/*
 * Turns a tree of commandInfo into the text of a completion script for one shell. completionScript
 * chooses a generator by name, and the generator writes the names, summaries and flags straight
 * into the script, so completing a word later never runs the program again. The generators go over
 * the tree for commands and subcommands first, then over the flat list from flagGroups for flags.
 * Names, summaries and help texts pass through the quoting function of the target shell before
 * they are inserted; the program name and the parent names used as patterns go in bare.
 */
#include "cmd/kiv/completion.h"

#include "base/format.h"

namespace kiv {
namespace {

// What completion offers after a given command word (or pair of words, for
// a subcommand): the key is "push" or "saves push".
struct flagGroup {
  // The scripts rebuild this key at run time by joining the typed words with one space, so the
  // separator must stay the same on both sides.
  std::string key;
  std::vector<flagInfo> flags;
};

// Every command and subcommand with flags, in table order.
std::vector<flagGroup> flagGroups(const commandInfo& root) {
  // The walk covers two levels and skips the root's own flags. A command without flags gets no
  // group of its own but its subcommands still do: "saves" adds nothing, while "saves status" adds
  // a key.
  std::vector<flagGroup> out;
  for (const commandInfo& c : root.subcommands) {
    if (!c.flags.empty()) out.push_back({c.name, c.flags});
    for (const commandInfo& s : c.subcommands) {
      if (!s.flags.empty()) out.push_back({c.name + " " + s.name, s.flags});
    }
  }
  return out;
}

// A flag as typed: "-o" for a one-letter name, "--name" otherwise.
std::string dashed(const flagInfo& f) { return (f.name.size() == 1 ? "-" : "--") + f.name; }

// Text in single quotes for the POSIX shells: a quote ends the quoting,
// adds an escaped quote and starts it again.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  // Both arms build a std::string because the conditional needs one type. As an example, it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Text in single quotes for fish, where a backslash and a quote are escaped.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The text a\b'c becomes 'a\\b\'c'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Text in single quotes for PowerShell, where a quote is doubled.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  // The text it's becomes 'it''s'.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// An empty result doubles as the test for the first item, which gets no space before it. compgen
// -W splits the list at white space again, so a name must not contain any.
std::string joinNames(const std::vector<commandInfo>& cs) {
  std::string out;
  for (const commandInfo& c : cs) out += (out.empty() ? "" : " ") + c.name;
  return out;
}

std::string joinFlags(const std::vector<flagInfo>& fs) {
  std::string out;
  for (const flagInfo& f : fs) out += (out.empty() ? "" : " ") + dashed(f);
  return out;
}

// The commands that have subcommands, as a case pattern ("saves|completion").
std::string parentPattern(const commandInfo& root) {
  std::string out;
  // The names stay unquoted here because the bars between them have to work as pattern syntax. The
  // result is empty when no command has subcommands, and callers then leave out the whole case
  // line, since a case arm needs a pattern.
  for (const commandInfo& c : root.subcommands) {
    if (!c.subcommands.empty()) out += (out.empty() ? "" : "|") + c.name;
  }
  return out;
}

// In the script COMP_CWORD counts the program as 0, so 1 is the command and 2 the subcommand. The
// words variable holds the candidates; it stays empty until a step finds some, and later steps
// test that to decide whether to try flags or leave the word to file names.
std::string bashScript(const commandInfo& root) {
  const std::string& prog = root.name;
  std::string s = sprintf(
      "# bash completion for %s: source it from ~/.bashrc, as in\n"
      "#   source <(%s completion bash)\n"
      "# or save it as ~/.local/share/bash-completion/completions/%s.\n"
      "_%s() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} key= words=\n"
      "  COMPREPLY=()\n"
      "  if (( COMP_CWORD == 1 )); then\n"
      "    words=%s\n"
      "  else\n"
      "    key=${COMP_WORDS[1]}\n"
      "    if (( COMP_CWORD == 2 )); then\n"
      "      case $key in\n",
      prog, prog, prog, prog, shQuote(joinNames(root.subcommands)));
  for (const commandInfo& c : root.subcommands) {
    // A command without subcommands gets no arm, so its second word leaves words empty and can
    // still be completed as a flag.
    if (c.subcommands.empty()) continue;
    s += sprintf("        %s) words=%s ;;\n", shQuote(c.name), shQuote(joinNames(c.subcommands)));
  }
  s += "      esac\n"
       "    fi\n";
  // The key grows to two words only after the subcommand lookup above, which matches on the
  // command alone. For "kiv saves push --f" it becomes "saves push", the key of the flag group.
  if (std::string parents = parentPattern(root); !parents.empty()) {
    s += sprintf("    case $key in %s) key=\"$key ${COMP_WORDS[2]}\" ;; esac\n", parents);
  }
  // Flags are tried only while words is empty, so a subcommand list found above is never replaced.
  s += "    if [[ -z $words && $cur == -* ]]; then\n"
       "      case $key in\n";
  for (const flagGroup& g : flagGroups(root)) {
    s += sprintf("        %s) words=%s ;;\n", shQuote(g.key), shQuote(joinFlags(g.flags)));
  }
  // compgen keeps the words that start with the typed text. Without the return 0, the test before
  // it would make the function fail whenever there is nothing to offer. The .exe name is
  // registered too, for shells on Windows.
  s += sprintf(
      "      esac\n"
      "    fi\n"
      "  fi\n"
      "  # Nothing offered: the shell completes file names.\n"
      "  [[ -n $words ]] && COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  return 0\n"
      "}\n"
      "complete -o default -F _%s %s %s.exe\n",
      prog, prog, prog);
  return s;
}

// One _describe entry: "name:summary", the name's colons escaped.
std::string zshItem(std::string_view name, std::string_view summary) {
  // _describe splits at the first colon that is not escaped, so colons in the summary can stay as
  // they are. The name a:b with the summary "x: y" gives 'a\:b:x: y'.
  std::string item;
  for (char c : name) {
    if (c == ':') item += '\\';
    item += c;
  }
  return shQuote(item + ":" + std::string(summary));
}

std::string zshCommandItems(const std::vector<commandInfo>& cs) {
  std::string out;
  // The items land inside the parentheses of a zsh array, where a line break separates elements
  // just as a space does.
  for (const commandInfo& c : cs) out += "\n      " + zshItem(c.name, c.summary);
  return out;
}

// CURRENT counts the program as 1, so the command is word 2 and the subcommand word 3, one more
// than in the bash script. A step that finds candidates shows them and returns; otherwise control
// falls through to the flags and at last to _files.
std::string zshScript(const commandInfo& root) {
  const std::string& prog = root.name;
  std::string s = sprintf(
      "#compdef %s %s.exe\n"
      "# zsh completion for %s: source it from ~/.zshrc after compinit, as in\n"
      "#   source <(%s completion zsh)\n"
      "# or save it as _%s in a folder of $fpath.\n"
      "_%s() {\n"
      "  local key\n"
      "  local -a cands\n"
      "  if (( CURRENT == 2 )); then\n"
      "    cands=(%s)\n"
      "    _describe -t commands '%s command' cands\n"
      "    return\n"
      "  fi\n"
      "  key=${words[2]}\n"
      "  if (( CURRENT == 3 )); then\n"
      "    case $key in\n",
      prog, prog, prog, prog, prog, prog, zshCommandItems(root.subcommands), prog);
  for (const commandInfo& c : root.subcommands) {
    if (c.subcommands.empty()) continue;
    s += sprintf("      %s) cands=(%s) ;;\n", shQuote(c.name), zshCommandItems(c.subcommands));
  }
  // An empty cands means that the command has no subcommands, so the third word goes on to the
  // flag and file steps.
  s += "    esac\n"
       "    if (( ${#cands} )); then\n"
       "      _describe -t commands 'subcommand' cands\n"
       "      return\n"
       "    fi\n"
       "  fi\n";
  if (std::string parents = parentPattern(root); !parents.empty()) {
    s += sprintf("  case $key in %s) key=\"$key ${words[3]}\" ;; esac\n", parents);
  }
  s += "  if [[ ${words[CURRENT]} == -* ]]; then\n"
       "    case $key in\n";
  for (const flagGroup& g : flagGroups(root)) {
    std::string items;
    for (const flagInfo& f : g.flags) items += "\n        " + zshItem(dashed(f), f.help);
    s += sprintf("      %s) cands=(%s) ;;\n", shQuote(g.key), items);
  }
  // Loaded from $fpath, the file's body runs as the first completion call, so it must call the
  // function it has just defined. Sourced from ~/.zshrc, it must only register the function, as no
  // completion is under way.
  s += sprintf(
      "    esac\n"
      "    if (( ${#cands} )); then\n"
      "      _describe -t options 'flag' cands\n"
      "      return\n"
      "    fi\n"
      "  fi\n"
      "  _files\n"
      "}\n"
      "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
      "  _%s \"$@\"\n"
      "else\n"
      "  compdef _%s %s %s.exe\n"
      "fi\n",
      prog, prog, prog, prog);
  return s;
}

// A fish script is a list of independent complete lines, each with a condition that fish evaluates
// while the user types. The _is helper compares all the words before the cursor and serves names;
// the _key helper looks at only the first one or two and so still holds after further arguments.
std::string fishScript(const commandInfo& root) {
  const std::string& prog = root.name;
  std::string parents;
  for (const commandInfo& c : root.subcommands) {
    // Each name brings its own leading space, as the list follows $t[1] directly in the contains
    // call. With no parents the call has nothing to search and is false.
    if (!c.subcommands.empty()) parents += " " + c.name;
  }
  std::string s = sprintf(
      "# fish completion for %s: %s completion fish > ~/.config/fish/completions/%s.fish\n"
      "\n"
      "# True when the words before the cursor, after the program, are exactly argv.\n"
      "function __%s_is\n"
      "    set -l t (commandline -opc)\n"
      "    set -e t[1]\n"
      "    test \"$t\" = \"$argv\"\n"
      "end\n"
      "\n"
      "# True when the command (or command and subcommand) being typed is argv.\n"
      "function __%s_key\n"
      "    set -l t (commandline -opc)\n"
      "    set -e t[1]\n"
      "    test (count $t) -ge 1; or return 1\n"
      "    set -l key $t[1]\n"
      "    if contains -- $t[1]%s\n"
      "        test (count $t) -ge 2; or return 1\n"
      "        set key \"$t[1] $t[2]\"\n"
      "    end\n"
      "    test \"$key\" = \"$argv\"\n"
      "end\n"
      "\n",
      prog, prog, prog, prog, prog, parents);
  for (const commandInfo& c : root.subcommands) {
    // _is gets no arguments here, so it holds only while no word precedes the cursor. The -f keeps
    // file names out of the list.
    s += sprintf("complete -c %s -f -n '__%s_is' -a %s -d %s\n", prog, prog, fishQuote(c.name),
                 fishQuote(c.summary));
  }
  for (const commandInfo& c : root.subcommands) {
    for (const commandInfo& sub : c.subcommands) {
      // The condition is one argument that fish evaluates later, so the helper's name and its
      // argument are quoted together.
      s += sprintf("complete -c %s -f -n %s -a %s -d %s\n", prog, fishQuote("__" + prog + "_is " + c.name),
                   fishQuote(sub.name), fishQuote(sub.summary));
    }
  }
  for (const flagGroup& g : flagGroups(root)) {
    for (const flagInfo& f : g.flags) {
      // fish takes the name without dashes, after -s for a short flag or -l for a long one, and -r
      // marks a flag that needs a value. There is no -f here, so file names stay available beside
      // the flags.
      s += sprintf("complete -c %s -n %s %s %s%s -d %s\n", prog, fishQuote("__" + prog + "_key " + g.key),
                   f.name.size() == 1 ? "-s" : "-l", fishQuote(f.name), f.takesValue ? " -r" : "",
                   fishQuote(f.help));
    }
  }
  return s;
}

// A PowerShell list of "name<TAB>summary" texts.
std::string psList(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "@(";
  for (size_t i = 0; i < items.size(); ++i) {
    // The tab goes in as a real character, because PowerShell does not read escapes in single
    // quotes. The script splits at the first tab only, so a summary may hold more of them.
    out += (i ? ", " : "") + psQuote(items[i].first + "\t" + items[i].second);
  }
  return out + ")";
}

std::vector<std::pair<std::string, std::string>> namesAndSummaries(const std::vector<commandInfo>& cs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const commandInfo& c : cs) out.emplace_back(c.name, c.summary);
  return out;
}

// The script holds two hash tables, $commands and $flags, with the top-level commands under the
// empty key. PowerShell compares the keys of such tables without regard to case, so two names must
// differ in more than case.
std::string powershellScript(const commandInfo& root) {
  const std::string& prog = root.name;
  std::string s = sprintf(
      "# PowerShell completion for %s: add this line to $PROFILE\n"
      "#   %s completion powershell | Out-String | Invoke-Expression\n"
      "Register-ArgumentCompleter -Native -CommandName %s, %s -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    $commands = @{\n"
      "        '' = %s\n",
      prog, prog, psQuote(prog), psQuote(prog + ".exe"), psList(namesAndSummaries(root.subcommands)));
  for (const commandInfo& c : root.subcommands) {
    // Leaving these out lets the script use ContainsKey to tell whether a command takes a
    // subcommand, both for the second word and for building the flag key.
    if (c.subcommands.empty()) continue;
    s += sprintf("        %s = %s\n", psQuote(c.name), psList(namesAndSummaries(c.subcommands)));
  }
  s += "    }\n"
       "    $flags = @{\n";
  for (const flagGroup& g : flagGroups(root)) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const flagInfo& f : g.flags) items.emplace_back(dashed(f), f.help);
    s += sprintf("        %s = %s\n", psQuote(g.key), psList(items));
  }
  // A word that ends at the cursor is still being typed and is left out: in "kiv saves pu" with
  // the cursor at 12, saves ends at 9 and counts, pu ends at 12 and does not. An empty summary is
  // replaced by the name because CompletionResult rejects an empty tool tip.
  s += "    }\n"
       "    # The words before the one being completed, after the program.\n"
       "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 |\n"
       "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } | ForEach-Object { $_.ToString() })\n"
       "    $candidates = @()\n"
       "    if ($words.Count -eq 0) {\n"
       "        $candidates = $commands['']\n"
       "    } elseif ($words.Count -eq 1 -and $commands.ContainsKey($words[0])) {\n"
       "        $candidates = $commands[$words[0]]\n"
       "    }\n"
       "    if ($candidates.Count -eq 0 -and $wordToComplete.StartsWith('-') -and $words.Count -ge 1) {\n"
       "        $key = $words[0]\n"
       "        if ($commands.ContainsKey($key) -and $words.Count -ge 2) { $key = \"$key $($words[1])\" }\n"
       "        if ($flags.ContainsKey($key)) { $candidates = $flags[$key] }\n"
       "    }\n"
       "    foreach ($c in $candidates) {\n"
       "        $name, $summary = $c -split \"`t\", 2\n"
       "        if (-not $summary) { $summary = $name }\n"
       "        if ($name.StartsWith($wordToComplete)) {\n"
       "            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $summary)\n"
       "        }\n"
       "    }\n"
       "}\n";
  return s;
}

}  // namespace

// The match is exact, including case. A shell added here also belongs in completionShells, from
// which the subcommands of the completion command are listed.
Result<std::string> completionScript(std::string_view shell, const commandInfo& root) {
  if (shell == "bash") return bashScript(root);
  if (shell == "zsh") return zshScript(root);
  if (shell == "fish") return fishScript(root);
  if (shell == "powershell") return powershellScript(root);
  return fail(errorf("unknown shell %q (want bash/zsh/fish/powershell)", shell));
}

}  // namespace kiv
