# Sourced by scripts/demo and scripts/test: makes a virtual environment,
# installs the build tools, and builds and installs the package into it,
# printing how far the build is. Nothing is reinstalled when nothing changed.
#
#   install_package VENV EXTRAS BUILD_PREFIX
#
# EXTRAS is "" or "test". FULL_BUILD_TIME, when set, is what the first-run
# note says a full build takes. The CMake tree is kept between runs in
# BUILD_PREFIX<interpreter tag> (build/cp311-cp311-linux_x86_64, say), named to
# the build through SKBUILD_BUILD_DIR, which stays exported: a build started
# from the tests (the release tool's wheel) reuses the same tree. Other build
# settings come the same way (SKBUILD_CMAKE_DEFINE, SKBUILD_INSTALL_STRIP). A
# plain `pip install .` builds in a temporary directory of its own, so it
# cannot leave this tree pointing at a deleted build environment.

BUILD_TOOLS=("scikit-build-core>=0.10" "nanobind==3.1.0" "numpy>=2.0" "cmake>=3.26" ninja)

# What the package is built from: every file of the build's inputs with its
# size and modification time, and the build's settings, as one digest; then
# "installed" or "missing", whether the package is in the environment at all.
_build_inputs() {
    local vpy=$1
    shift
    "$vpy" - "$@" <<'PY'
import hashlib, os, sys, sysconfig
h = hashlib.sha256("\0".join(sys.argv[1:]).encode())
for top in ("CMakeLists.txt", "pyproject.toml", "cmake", "cpp", "src"):
    paths = [top] if os.path.isfile(top) else sorted(
        os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs)
    for p in paths:
        st = os.stat(p)
        h.update(f"{p}\0{st.st_size}\0{st.st_mtime_ns}\n".encode())
here = os.path.isdir(os.path.join(sysconfig.get_paths()["platlib"], "brindlecap"))
print(h.hexdigest(), "installed" if here else "missing")
PY
}

# Shows the build's progress lines (on a terminal one line that keeps being
# rewritten, elsewhere every line as it comes) and the dependencies pip fetches.
_show_progress() {
    local tty=0 cols=100
    if [ -t 1 ]; then
        tty=1
        cols=$(tput cols 2>/dev/null || echo 100)
    fi
    awk -v tty="$tty" -v cols="$cols" '
        /^ *\[[0-9]+\/[0-9]+\] / {
            sub(/^ +/, "")
            if (tty) { printf "\r\033[K  %s", substr($0, 1, cols - 3); shown = 1 }
            else print "  " $0
            fflush()
            next
        }
        /^-- Configuring done/ { if (tty && shown) printf "\n"; shown = 0; print "  configured"; fflush() }
        /^(Collecting |Installing collected packages)/ {
            if (tty && shown) printf "\n"
            shown = 0
            print "  " substr($0, 1, cols - 3)
            fflush()
        }
        END { if (tty && shown) printf "\n" }'
}

install_package() {
    local venv=$1 extras=$2 build_dir=$3
    local python=${PYTHON:-python3}
    if [ ! -x "$venv/bin/python" ]; then
        echo "making the virtual environment $venv"
        "$python" -m venv "$venv"
    fi
    local vpy=$venv/bin/python
    local pip=("$vpy" -m pip --disable-pip-version-check)
    build_dir=$build_dir$("$vpy" -c 'import sys, sysconfig
v = "cp%d%d" % sys.version_info[:2]
abi = v + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
print(v, abi, sysconfig.get_platform().replace("-", "_").replace(".", "_"), sep="-")')
    export SKBUILD_BUILD_DIR=$PWD/$build_dir
    local settings=("$SKBUILD_BUILD_DIR" "${SKBUILD_CMAKE_DEFINE:-}" "${SKBUILD_INSTALL_STRIP:-}")

    local tools_stamp=$venv/.brindlecap-build-tools
    if [ "$(cat "$tools_stamp" 2>/dev/null)" != "${BUILD_TOOLS[*]}" ]; then
        echo "installing the build tools into $venv"
        "${pip[@]}" install -q -U pip
        "${pip[@]}" install -q "${BUILD_TOOLS[@]}"
        printf '%s' "${BUILD_TOOLS[*]}" >"$tools_stamp"
    fi

    # The stamp records the build inputs and the extras installed with them;
    # a run asking for no more extras than were installed, on the same
    # inputs, has nothing to do.
    local stamp=$venv/.brindlecap-installed
    local inputs presence installed_inputs="" installed_extras=""
    read -r inputs presence < <(_build_inputs "$vpy" "${settings[@]}")
    { read -r installed_inputs installed_extras <"$stamp"; } 2>/dev/null || true
    if [ "$presence" = installed ] && [ "$inputs" = "$installed_inputs" ] \
        && [[ -z "$extras" || ",$installed_extras," == *",$extras,"* ]]; then
        echo "brindlecap in $venv is up to date (no source changed since it was built)"
        return 0
    fi

    local target=.
    [ -n "$extras" ] && target=".[$extras]"
    if [ -f "$build_dir/CMakeCache.txt" ]; then
        echo "building brindlecap (only what changed, in $build_dir) and installing it into $venv"
    else
        echo "building brindlecap into $build_dir and installing it into $venv"
        echo "  first run: a full build (${FULL_BUILD_TIME:-about 6 minutes} on 2 cores without a compiler cache)"
    fi
    mkdir -p "$build_dir"
    local log=$build_dir/install.log
    local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
    local started=$SECONDS
    # Build requirements are in the venv and the build runs without isolation,
    # so the tree in build_dir stays valid between runs.
    if ! CMAKE_BUILD_PARALLEL_LEVEL=$jobs "${pip[@]}" install -v --no-build-isolation "$target" 2>&1 \
        | tee "$log" | _show_progress; then
        echo "error: building or installing brindlecap failed; the last lines of $log:" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
    echo "  built and installed in $((SECONDS - started)) s"
    # The digest taken before the build: a file edited while it ran differs
    # from it, so the next run builds again.
    local all_extras=$extras
    if [ "$inputs" = "$installed_inputs" ] && [ -n "$installed_extras" ]; then
        all_extras=$installed_extras${extras:+,$extras}
    fi
    echo "$inputs $all_extras" >"$stamp"
}
