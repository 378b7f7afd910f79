#!/usr/bin/env bash
# Prints the interpreter that installs and runs zir_candle, given the one asked for ($1,
# default python3). The Makefile runs every step with it and install-deps.sh installs into it,
# so both ask this script and never decide on their own. In this order:
#   1. the asked interpreter, when it already runs in a virtual environment;
#   2. the active virtual environment's interpreter ($VIRTUAL_ENV/bin/python);
#   3. the checkout's own virtual environment, <checkout>/.venv/bin/python, when pip may not
#      install into the asked interpreter (externally managed, PEP 668: Debian's /usr/bin/python3).
#      install-deps.sh creates it; this script only names it;
#   4. otherwise the asked interpreter itself, as given.
# With `--venv-dir` it prints the checkout's virtual environment directory instead.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV_DIR="$ROOT/.venv"
if [ "${1:-}" = "--venv-dir" ]; then
  echo "$VENV_DIR"
  exit 0
fi
ASKED=${1:-python3}

# in-venv / managed / unknown (an interpreter that does not run: the later steps report it).
# pip refuses an interpreter outside a virtual environment whose standard library directory
# holds the EXTERNALLY-MANAGED marker; the same test here.
state=$("$ASKED" -c '
import os, sys, sysconfig
if sys.prefix != sys.base_prefix:
    print("in-venv")
elif os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")):
    print("managed")
else:
    print("plain")
' 2>/dev/null) || state=unknown

if [ "$state" = in-venv ]; then
  echo "$ASKED"
elif [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  echo "$VIRTUAL_ENV/bin/python"
elif [ "$state" = managed ]; then
  echo "$VENV_DIR/bin/python"
else
  echo "$ASKED"
fi
