#!/usr/bin/env python3
"""Checks that each library of src/ and each target of desktop/ links what its files include,
no more and no less: the roots of its #include lines (our folders and the outside packages)
against the names in its lumetra_library(...) or target_link_libraries(...) calls. Then that
the last column of ARCHITECTURE.md's library table names those links.

Run from anywhere; exits 1 and names each difference.
  scripts/check_links.py
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Our include roots and the libraries that hold them.
OUR_ROOTS = {
    folder: f"lumetra_{folder}"
    for folder in ("common", "platform", "net", "runtime", "service", "editors", "dashboard",
                   "launcher")
}
OUR_ROOTS["lib"] = "lumetra_desktop_core"
OUR_ROOTS["desktop_generated"] = "lumetra_desktop_core"  # its generated headers

# Outside headers, by their first path part, and the packages' targets.
PACKAGE_ROOTS = {
    "fmt": "fmt::fmt",
    "nlohmann": "nlohmann_json::nlohmann_json",
    "curl": "CURL::libcurl",
    "openssl": "OpenSSL::Crypto",
    "httplib.h": "PkgConfig::HTTPLIB",
    "boost": "Boost::headers",
    "pcre2.h": "PkgConfig::PCRE2",
    "toml++": "tomlplusplus::tomlplusplus",
    "yaml-cpp": "PkgConfig::YAMLCPP",
    "CLI": "CLI11::CLI11",
    "acl": "PkgConfig::ACL",
    "attr": "PkgConfig::ATTR",
}
# Qt counts as one package: a target that includes any Qt header links Qt modules.
QT = "Qt 6"

# The names ARCHITECTURE.md gives the outside packages.
DOC_NAMES = {
    "fmt": "fmt::fmt",
    "nlohmann-json": "nlohmann_json::nlohmann_json",
    "libcurl": "CURL::libcurl",
    "OpenSSL": "OpenSSL::Crypto",
    "cpp-httplib": "PkgConfig::HTTPLIB",
    "Boost": "Boost::headers",
    "PCRE2": "PkgConfig::PCRE2",
    "toml++": "tomlplusplus::tomlplusplus",
    "yaml-cpp": "PkgConfig::YAMLCPP",
    "threads": "Threads::Threads",
    "libacl": "PkgConfig::ACL",
    "libattr": "PkgConfig::ATTR",
    "Qt 6": QT,
}

# Links that no include names: build options and the system's thread library.
IMPLICIT_LINKS = {"lumetra_options", "Threads::Threads"}

# The desktop's targets and the files each is built from (desktop/CMakeLists.txt).
DESKTOP_TARGETS = {
    "lumetra_desktop_core": ["desktop/lib"],
    "desktop": ["desktop/app"],
    "desktop-local": ["desktop/app"],
    "desktop_icon_gen": ["desktop/tools/icon_gen.cpp"],
    "desktop_screenshot": ["desktop/tools/screenshot.cpp"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


def strip_comments(cmake_text):
    return re.sub(r"#[^\n]*", "", cmake_text)


def calls(cmake_text, command):
    """The argument lists of every call of `command` in a CMake file."""
    pattern = re.compile(rf"\b{re.escape(command)}\s*\(([^)]*)\)")
    return [match.group(1).split() for match in pattern.finditer(strip_comments(cmake_text))]


def link_names(name):
    """Qt modules count as the one Qt package."""
    return QT if name.startswith("Qt6::") else name


def sources_of(paths):
    files = []
    for path in paths:
        full = ROOT / path
        if full.is_file():
            files.append(full)
        else:
            files.extend(p for p in sorted(full.rglob("*"))
                         if p.suffix in (".cpp", ".hpp", ".h") or p.name.endswith(".hpp.in"))
    return files


def included_target(kind, header, file):
    """The target that holds an included header; none for a header beside the file, of the
    C++ library or of the operating system."""
    first = header.split("/")[0]
    if kind == '"' and "/" not in header and (file.parent / header).exists():
        return None
    if first in OUR_ROOTS:
        return OUR_ROOTS[first]
    if first in PACKAGE_ROOTS:
        return PACKAGE_ROOTS[first]
    if kind == "<" and re.match(r"Q[A-Za-z]+$", first):
        return QT
    return f'unknown include root "{header}"' if kind == '"' else None


def included_targets(files):
    """The targets that the files' #include lines name, each with one file that names it."""
    found = {}
    for file in files:
        for kind, header in INCLUDE.findall(file.read_text(encoding="utf-8")):
            target = included_target(kind, header, file)
            if target is not None:
                found.setdefault(target, file.relative_to(ROOT))
    return found


def targets():
    """(target, its links, its source files) of every library of src/ and target of desktop/."""
    result = []
    for cmake in sorted((ROOT / "src").glob("*/CMakeLists.txt")):
        for args in calls(cmake.read_text(encoding="utf-8"), "lumetra_library"):
            result.append((args[0], set(args[1:]), sources_of([cmake.parent.relative_to(ROOT)])))
    desktop_cmake = (ROOT / "desktop" / "CMakeLists.txt").read_text(encoding="utf-8")
    links = {}
    for args in calls(desktop_cmake, "target_link_libraries"):
        names = [args[0]] if args[0] != "${program}" else ["desktop", "desktop-local"]
        for name in names:
            links.setdefault(name, set()).update(a for a in args[1:] if a not in SCOPES)
    for name, paths in DESKTOP_TARGETS.items():
        result.append((name, links.get(name, set()), sources_of(paths)))
    return result


def doc_links(text):
    """{target: links} from the table rows of ARCHITECTURE.md that name libraries. The last
    column is a list of links of the row's first library, or `target`: list parts joined by
    "; "; a parenthesised remark in it is not a name."""
    found = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        names = re.findall(r"`([\w-]+)`", cells[1]) if len(cells) == 4 else []
        if not names or not names[0].startswith("lumetra_"):
            continue
        for part in re.sub(r"\([^)]*\)", "", cells[3]).split(";"):
            match = re.match(r"\s*`([\w-]+)`:(.*)", part)
            target, listed = (match.group(1), match.group(2)) if match else (names[0], part)
            found[target] = {
                f"lumetra_{word}" if word in OUR_ROOTS else DOC_NAMES.get(word, word.strip("`"))
                for word in (w.strip() for w in listed.split(",")) if word
            }
    return found


def doc_problems(links_of):
    documented = doc_links((ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8"))
    problems = []
    for name in sorted(set(documented) | {n for n in links_of if n.startswith("lumetra_")}):
        if name not in documented:
            problems.append(f"ARCHITECTURE.md: no table row names the links of {name}")
        elif name not in links_of:
            problems.append(f"ARCHITECTURE.md: {name} is no target here")
        elif documented[name] != links_of[name]:
            listed, linked = documented[name], links_of[name]
            problems.append(f"ARCHITECTURE.md: the links of {name} differ: the table has "
                            f"{sorted(listed - linked)} more, CMake {sorted(linked - listed)} more")
    return problems


def main():
    problems = []
    links_of = {}
    for name, links, files in targets():
        links_of[name] = {link_names(link) for link in links} - {"lumetra_options"}
        if not files:
            problems.append(f"{name}: no source files found")
            continue
        linked = links_of[name] - IMPLICIT_LINKS - {name}
        included = included_targets(files)
        included.pop(name, None)
        for target in sorted(set(included) - linked):
            problems.append(f"{name}: includes {target} ({included[target]}) but does not link it")
        for target in sorted(linked - set(included)):
            problems.append(f"{name}: links {target} but includes nothing of it")
    problems += doc_problems(links_of)
    for problem in problems:
        print(f"check_links: {problem}", file=sys.stderr)
    if problems:
        return 1
    print("check_links: every library links what it includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
