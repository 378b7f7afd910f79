"""The README's "Environment variables" section names exactly the variables that the code under
src/ reads. Every read goes through getenv with the variable's literal name, so the source is the
list; a name passed through a variable would hide a read from the README, and is refused here."""
import re

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cu", ".h", ".hpp"}
GETENV_CALL = re.compile(r"\b(?:secure_)?getenv\s*\(\s*([^)]*?)\s*\)")
LITERAL_NAME = re.compile(r'"([A-Za-z_][A-Za-z0-9_]*)"')
SECTION = re.compile(r"^## Environment variables\n(.*?)(?=^## )", re.M | re.S)
DOCUMENTED_NAME = re.compile(r"`([A-Z][A-Z0-9_]*)`")


def variables_read_by_source(src):
    names, indirect = set(), []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        for call in GETENV_CALL.finditer(path.read_text(encoding="utf-8")):
            literal = LITERAL_NAME.fullmatch(call.group(1))
            if literal:
                names.add(literal.group(1))
            else:
                indirect.append(f"{path.relative_to(src)}: getenv({call.group(1)})")
    return names, indirect


def test_readme_lists_every_variable_the_source_reads(repo_root):
    read, indirect = variables_read_by_source(repo_root / "src")
    assert indirect == [], "read a variable by its literal name, so that it can be listed"
    assert {"ZIR_NUM_THREADS", "CUDA_VISIBLE_DEVICES"} <= read  # the scan itself works
    section = SECTION.search((repo_root / "README.md").read_text(encoding="utf-8"))
    assert section, "README.md has no '## Environment variables' section"
    documented = set(DOCUMENTED_NAME.findall(section.group(1)))
    assert sorted(read - documented) == [], "read by src/ but missing from the README"
    assert sorted(documented - read) == [], "listed in the README but read by nothing in src/"
