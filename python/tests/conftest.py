"""What the kepmo tests share: the documents, and the tool's report on them.

Environment (scripts/test sets it; the defaults fit a build in build/):
  KEPMO_TOOL        the kepmo-collada tool of the same build (default build/tools/kepmo-collada)
  KEPMO_CORPUS_DIR  the corpus of real documents beside the project (default ../shared/corpus;
                    its documents are left out when it is not there)
The package itself is imported from PYTHONPATH (<build>/python).
"""

import functools
import json
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
TOOL = pathlib.Path(os.environ.get("KEPMO_TOOL", REPO / "build" / "tools" / "kepmo-collada"))
CORPUS = pathlib.Path(os.environ.get("KEPMO_CORPUS_DIR", REPO.parent / "shared" / "corpus"))


def _documents():
    docs = sorted((REPO / "examples").glob("*.dae")) + sorted((REPO / "tests" / "data").glob("*.dae"))
    # The real exporters' dialects that the project keeps for its peer checks.
    docs += sorted((REPO / "tests" / "interop").glob("*/*.dae"))
    if CORPUS.is_dir():
        docs += sorted(CORPUS.rglob("*.dae"))
    return docs


DOCUMENTS = _documents()


def doc_id(path):
    path = pathlib.Path(path)
    for base in (REPO, CORPUS):
        try:
            return str(path.relative_to(base))
        except ValueError:
            pass
    return str(path)


def run_tool(*args, check=None):
    if not TOOL.exists():
        pytest.fail(f"the tool is not at {TOOL} (set KEPMO_TOOL)")
    result = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    if check is not None and result.returncode not in check:
        pytest.fail(f"kepmo-collada {' '.join(map(str, args))} exited {result.returncode}: {result.stderr}")
    return result


@functools.lru_cache(maxsize=None)
def tool_report(files, extended=False, texcoords=True, dof=False, max_memory=None, file_id=None):
    """inspect --json --frames --mesh --weights of `files` (a tuple) through one parser."""
    args = ["inspect", "--json", "--frames", "--mesh", "--weights"]
    if extended:
        args.append("--extended")
    if not texcoords:
        args.append("--no-texcoords")
    if dof:
        args.append("--dof")
    if max_memory is not None:
        args += ["--max-memory", str(max_memory)]
    if file_id is not None:
        args += ["--id", file_id]
    result = run_tool(*args, *files, check=(0, 1))
    # "%.17g" writes negative zero as "-0", which JSON reads as the integer 0: kept a float here,
    # so that its sign is compared too.
    return json.loads(result.stdout, parse_int=lambda t: -0.0 if t == "-0" else int(t))


@functools.lru_cache(maxsize=None)
def tool_section(path, extended=False):
    """The section a failed document's readable summary names ("" when none)."""
    args = ["inspect"] + (["--extended"] if extended else []) + [path]
    first = run_tool(*args, check=(1,)).stdout.splitlines()[0]
    marker = ": FAILED"
    rest = first[first.index(marker) + len(marker):]
    return rest[2:] if rest.startswith(", ") and not rest.startswith(", could not be loaded") else ""
