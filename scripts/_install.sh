# Sourced by scripts/demo and scripts/test: makes a virtual environment,
# installs the build tools, and builds and installs the package into it,
# printing how far the build is. Nothing is reinstalled when nothing changed.
#
#   install_package VENV EXTRAS BUILD_PREFIX
#
# EXTRAS is "" or "test". FULL_BUILD_CORE_MINUTES, when set ("LOW HIGH"), is
# the work of a full build in minutes of one core, without a compiler cache
# (measured: the build and install in 3 min 29 s with one compile at a time
# on a loaded machine, 4 to 8 minutes allowing for a slower or busier core);
# the first-run note shares it among the cores the build runs on. The CMake tree is kept between runs in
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
    ${_hold_int[@]+"${_hold_int[@]}"} "$vpy" - "$@" <<'PY'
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

# Progress a reader can trust: every long step prints a line at least every
# 10 s with the time it has taken so far, and Ctrl-C at any point ends the
# command with one line and exit status 130 (the interrupted step's own
# output stays in its log).
_ticker_pid=""

_elapsed() {
    local s=$((SECONDS - $1))
    if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# Not waited for with `wait`: a Ctrl-C ends the ticker too, and where it
# ends as this shell's wait for the step is cut short by the Ctrl-C's trap,
# bash can lose its end and `wait` for it would block for as long as the
# step runs. It is gone once it is no more in the process table (this
# shell takes its exit status at the sleep's end).
_stop_ticker() {
    if [ -n "$_ticker_pid" ]; then
        kill "$_ticker_pid" 2>/dev/null || true
        while kill -0 "$_ticker_pid" 2>/dev/null; do
            sleep 0.05 </dev/null >/dev/null 2>&1
        done
        _ticker_pid=""
    fi
}

# The temporary folder of the step making the virtual environment, while it
# runs (see make_venv).
_venv_tmp=""

_remove_venv_tmp() {
    if [ -n "$_venv_tmp" ]; then
        rm -rf "$_venv_tmp"
        _venv_tmp=""
    fi
}

# The long step that runs while this shell waits for it (see _in_step), and
# how it is started: with Ctrl-C's default action, which a job in the
# background of a script would otherwise ignore.
# Where the command was started with Ctrl-C ignored (a script's background
# job, nohup), its steps keep ignoring it, as they did in the foreground.
_step_pid=""
_default_int=(env --default-signal=INT)
if [ "$(trap -p INT)" = "trap -- '' SIGINT" ]; then
    _default_int=()
elif ! env --default-signal=INT true >/dev/null 2>&1; then
    _default_int=("${PYTHON:-python3}" -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])')
fi

# _in_step LOG COMMAND...: runs COMMAND, its output in LOG, as the step this
# shell waits for. A
# command in the foreground would have the Ctrl-C answered only once it has
# ended: one that is being started as the Ctrl-C comes (forked, not yet
# running its own program) can miss it, and ran on for the whole step (the
# build's minutes) before this shell said it. Waited for in the background
# instead, the Ctrl-C is answered at once, and the step is made to end on it
# (see _stop_step). The output is sent to LOG by the step alone: this shell's
# own (the line of the Ctrl-C) stays where it was.
_in_step() {
    local log=$1
    shift
    "${_default_int[@]}" "$@" >"$log" 2>&1 &
    _step_pid=$!
    local status=0
    wait "$_step_pid" || status=$?
    _step_pid=""
    return "$status"
}

# Every process started under this shell (the steps, the pipeline's stages
# and whatever they started), by the process table; not the one that asks
# (a command substitution of this shell's) nor what it runs.
_processes_under_this_shell() {
    local table next=$$ found="" children asker=$BASHPID
    table=$(ps -e -o pid=,ppid= 2>/dev/null) || return 0
    while [ -n "$next" ]; do
        children=$(awk -v want=" $next " -v asker="$asker" '
            index(want, " " $2 " ") && $1 != asker { printf "%s ", $1 }' <<<"$table")
        found="$found$children"
        next=$children
    done
    echo "$found"
}

# The step ends on the Ctrl-C it got with this shell (its processes are in
# the same group): waited for, so that nothing of it outlives the command.
# A process that missed it (it was being started then) is sent it again
# every second, with every other process under this shell; what has not
# ended on it within 30 s is killed. The seconds are the clock's, not a count
# of looks: on a busy machine a look at the process table takes seconds.
_stop_step() {
    [ -n "$_step_pid" ] || return 0
    local pid=$_step_pid began=$SECONDS sent=$SECONDS left
    _step_pid=""
    # The step's own process may end before the rest of it (the progress
    # reader of the build's pipeline before pip): the step has ended when
    # nothing is left under this shell.
    while left=$(_processes_under_this_shell) && [ -n "${left// /}" ]; do
        sleep 0.1 </dev/null >/dev/null 2>&1
        if [ $((SECONDS - sent)) -ge 1 ]; then
            sent=$SECONDS
            local sig=INT
            [ $((SECONDS - began)) -ge 30 ] && sig=KILL
            # shellcheck disable=SC2086
            kill -"$sig" $left 2>/dev/null || true
        fi
    done
    wait "$pid" 2>/dev/null || true
}

# The step in the foreground receives the signal itself; bash runs this once
# it has ended, a step run by _in_step at once.
_interrupted() {
    _stop_ticker
    _stop_step
    _remove_venv_tmp
    [ -t 1 ] && printf '\r\033[K'
    echo "interrupted (Ctrl-C)" >&2
    exit 130
}
trap _interrupted INT

# A command prefix that starts a program with Ctrl-C held back (blocked, not
# ignored: it waits until the program lets it through): an interpreter
# interrupted while it starts up prints a traceback of its own, and one that
# answers it by an error of its own hides it from this shell. A short step
# started so ends first, and then this shell answers the Ctrl-C with its one
# line; a program that answers Ctrl-C itself lets it through once its answer
# is in place (the agent session does, as its first step). Empty where env
# cannot hold a signal back.
_hold_int=()
if env --block-signal=INT true >/dev/null 2>&1; then
    _hold_int=(env --block-signal=INT)
fi

# _ticks SHELL_PID: "\001tick SECONDS" every 2 s for as long as that shell
# lives. sleep gets no inherited descriptors, so stopping the loop closes the
# pipe it writes to at once.
_ticks() {
    local parent=$1 since=$SECONDS
    while kill -0 "$parent" 2>/dev/null; do
        sleep 2 </dev/null >/dev/null 2>&1
        printf '\001tick %d\n' $((SECONDS - since)) || return 0
    done
}

# _new_log LABEL LOG: LOG (and its folder) made, empty, for the output of
# the step LABEL; when it cannot be written, one line saying so and failure,
# so that no older log is shown as the step's.
_new_log() {
    local label=$1 log=$2 why
    if ! why=$({ mkdir -p "$(dirname "$log")" && : >"$log"; } 2>&1); then
        echo "error: $label: cannot write its log $log (${why##*: })" >&2
        return 1
    fi
}

# run_step LABEL LOG COMMAND...: runs a quiet step (making the virtual
# environment, installing tools) with its output in LOG, saying every 10 s
# that it is still running; when it fails, the last lines of LOG.
run_step() {
    local label=$1 log=$2
    shift 2
    local since=$SECONDS status=0
    _new_log "$label" "$log" || return 1
    echo "$label"
    (
        trap - INT
        while sleep 10 </dev/null >/dev/null 2>&1; do echo "  still $label ($(_elapsed "$since"))"; done
    ) &
    _ticker_pid=$!
    _in_step "$log" "$@" || status=$?
    _stop_ticker
    if [ "$status" -ne 0 ]; then
        echo "error: $label failed (exit status $status); the last lines of $log:" >&2
        tail -n 40 "$log" >&2
        return "$status"
    fi
    echo "  done in $(_elapsed "$since")"
}

# The Python versions the package admits: pyproject.toml's requires-python
# (">=3.11"), as "MAJOR MINOR" of the oldest; and those it is tested on, its
# classifiers' "Programming Language :: Python :: 3.N", one a line.
python_floor() {
    sed -n 's/^requires-python *= *">= *\([0-9]*\)\.\([0-9]*\)".*/\1 \2/p' pyproject.toml 2>/dev/null
}
python_tested() {
    sed -n 's/^ *"Programming Language :: Python :: \([0-9]*\.[0-9]*\)",*$/\1/p' pyproject.toml 2>/dev/null
}

# python_probe PY: "MAJOR MINOR FREE" of the interpreter PY (FREE 1 for the
# free-threaded build), or nothing when it does not run. Written for any
# Python, so that an old one is named rather than failing here.
python_probe() {
    ${_hold_int[@]+"${_hold_int[@]}"} "$1" -c 'import sys, sysconfig
print("%d %d %d" % (sys.version_info[0], sys.version_info[1],
                    1 if sysconfig.get_config_var("Py_GIL_DISABLED") else 0))' 2>/dev/null || true
}

# _python_refusal WHO PY: why the interpreter PY (named WHO in the line) is
# not one the package admits, in one line; nothing when it is. A version
# newer than those tested is admitted, with a note.
_python_refusal() {
    local who=$1 py=$2 major minor free floor_major floor_minor tested
    read -r floor_major floor_minor < <(python_floor) || return 0
    read -r major minor free < <(python_probe "$py") || true
    if [ -z "${major:-}" ]; then
        if command -v "$py" >/dev/null 2>&1; then
            local said
            said=$("$py" -c '' 2>&1 </dev/null | head -n 1) || true
            echo "error: $who does not run${said:+ ($said)}; brindlecap needs Python $floor_major.$floor_minor or newer"
        else
            echo "error: $who: no such interpreter; brindlecap needs Python $floor_major.$floor_minor or newer (set PYTHON to one)"
        fi
    elif [ "$major" -lt "$floor_major" ] || { [ "$major" = "$floor_major" ] && [ "$minor" -lt "$floor_minor" ]; }; then
        echo "error: $who is Python $major.$minor; brindlecap needs Python $floor_major.$floor_minor or newer (requires-python): set PYTHON to one"
    elif [ "$free" = 1 ]; then
        echo "error: $who is the free-threaded build of Python $major.$minor, which brindlecap does not support: set PYTHON to the standard build"
    else
        tested=$(python_tested | tr '\n' ' ')
        if [ -n "$tested" ] && [[ " $tested" != *" $major.$minor "* ]] \
            && [ "$(printf '%s\n' $tested "$major.$minor" | sort -V | tail -n 1)" = "$major.$minor" ]; then
            echo "note: $who is Python $major.$minor, newer than the versions brindlecap is tested on (${tested% })" >&2
        fi
    fi
}

# check_python VENV: refuses, in one line and before anything is made or
# built, an interpreter the package does not admit: PYTHON when it is set,
# VENV's own when VENV is there (a .venv made with an older Python), and
# python3 when neither is. PYTHON makes VENV only while VENV is missing;
# set to another version than VENV's, that is said.
check_python() {
    local venv=$1 why
    if [ -n "${PYTHON:-}" ]; then
        why=$(_python_refusal "PYTHON=$PYTHON" "$PYTHON")
        [ -z "$why" ] || { echo "$why" >&2; return 1; }
    fi
    if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c '' >/dev/null 2>&1; then
        why=$(_python_refusal "$venv/bin/python" "$venv/bin/python" 2>/dev/null)
        if [ -n "$why" ]; then
            echo "${why%%: set PYTHON*}; remove $venv (rm -rf $venv) and run this again with PYTHON set to one" >&2
            return 1
        fi
        if [ -n "${PYTHON:-}" ] && [ "$(python_probe "$PYTHON")" != "$(python_probe "$venv/bin/python")" ]; then
            local made
            read -r made < <(python_probe "$venv/bin/python" | awk '{print $1 "." $2}')
            echo "note: $venv was made with Python $made, which it keeps using; PYTHON=$PYTHON makes it anew once it is removed (rm -rf $venv)" >&2
        fi
    elif [ -z "${PYTHON:-}" ]; then
        why=$(_python_refusal python3 python3)
        [ -z "$why" ] || { echo "$why" >&2; return 1; }
    fi
    return 0
}

# Makes the virtual environment VENV when it is missing (PYTHON, default
# python3, makes it). One without pip was cut short while it was being made
# and is made again.
make_venv() {
    local venv=$1
    if [ -d "$venv" ] && [ ! -x "$venv/bin/pip" ]; then
        rm -rf "$venv"
    fi
    # One whose interpreter is gone (the Python it was made with removed or
    # upgraded) cannot be made again over itself, and it may hold what the
    # user put there: said, with what to do, and left as it is.
    if { [ -e "$venv/bin/python" ] || [ -L "$venv/bin/python" ]; } \
        && ! "$venv/bin/python" -c '' >/dev/null 2>&1; then
        local target
        target=$(readlink "$venv/bin/python" 2>/dev/null || true)
        echo "error: $venv cannot be used: its interpreter $venv/bin/python${target:+ (-> $target)} does not run; remove $venv (rm -rf $venv) and run this again to make it anew" >&2
        return 1
    fi
    if [ ! -x "$venv/bin/python" ]; then
        # venv puts pip's and setuptools' wheels in a temporary folder while
        # it installs pip, and an interrupt can leave that folder behind: the
        # step gets a folder of this command's own under build/, removed when
        # the step ends, however it ends.
        local status=0
        mkdir -p build && _venv_tmp=$(mktemp -d "$PWD/build/venv-tmp.XXXXXX") || return 1
        TMPDIR=$_venv_tmp run_step "making the virtual environment $venv" "build/setup.log" \
            "${PYTHON:-python3}" -m venv "$venv" || status=$?
        _remove_venv_tmp
        return "$status"
    fi
}

# Shows the build's progress (on a terminal one line that keeps being
# rewritten, elsewhere every line as it comes), each line with the build's
# elapsed time, the dependencies pip fetches, and while nothing else comes, a
# line at least every 10 s saying which stage the build is in. Every line
# but the ticks goes to LOG.
_show_progress() {
    local log=$1 tty=0 cols=100
    if [ -t 1 ]; then
        tty=1
        cols=$(tput cols 2>/dev/null || echo 100)
    fi
    # mawk reads a pipe in large blocks unless asked to take each line as it
    # comes; gawk does that anyway and knows no such option.
    local line_by_line=()
    if [ -z "$(awk -W interactive 'BEGIN { }' 2>&1 </dev/null)" ]; then
        line_by_line=(-W interactive)
    fi
    awk "${line_by_line[@]}" -v tty="$tty" -v cols="$cols" -v logfile="$log" '
        function stamp() { return sprintf("%dm%02ds", int(now / 60), now % 60) }
        function show(text) {
            if (tty) { printf "\r\033[K  %s %s", stamp(), substr(text, 1, cols - 10); shown = 1 }
            else print "  " stamp() " " text
            fflush()
            last = now
        }
        function keep(text) {
            if (tty && shown) printf "\n"
            shown = 0
            print "  " stamp() " " substr(text, 1, cols - 10)
            fflush()
            last = now
        }
        BEGIN { phase = "resolving the dependencies"; now = 0; last = 0 }
        /^\001tick / {
            now = $2 + 0
            if (tty) show(step != "" ? step : "still " phase "...")
            else if (now - last >= 10) show("still " phase (step != "" ? " (last step " substr(step, 1, index(step, " ") - 1) ")" : ""))
            next
        }
        { print > logfile; fflush(logfile) }
        /^ *\[[0-9]+\/[0-9]+\] / {
            sub(/^ +/, "")
            step = $0
            phase = ($2 == "Linking") ? "linking" : "compiling"
            show(step)
            next
        }
        /^ *Building wheel for / { phase = "configuring"; next }
        /^ *-- Configuring done/ { keep("configured"); phase = "generating the build files"; next }
        /^ *\*\*\* Building project/ { phase = "compiling"; next }
        /^ *\*\*\* Installing project into wheel/ {
            keep("compiled and linked"); step = ""; phase = "installing into the wheel"; next
        }
        /^ *\*\*\* Making wheel/ { phase = "packing the wheel"; next }
        /^(Collecting |Installing collected packages)/ {
            keep($0)
            phase = /^Collecting/ ? "resolving the dependencies" : "installing the packages"
            next
        }
        END { if (tty && shown) printf "\n" }'
}

# _full_build_estimate JOBS LOW HIGH: what a full build takes on the cores
# it runs on (JOBS compiles at once, on no more cores than this process may
# use), its work of LOW to HIGH minutes of one core shared among them.
_full_build_estimate() {
    local jobs=$1 low=$2 high=$3 cores
    cores=$(nproc 2>/dev/null || echo "$jobs")
    [[ "$jobs" =~ ^[0-9]+$ ]] && [ "$jobs" -ge 1 ] || jobs=$cores
    [ "$jobs" -lt "$cores" ] && cores=$jobs
    [ "$cores" -ge 1 ] || cores=1
    local lo=$(((low + cores - 1) / cores)) hi=$(((high + cores - 1) / cores))
    [ "$hi" -gt "$lo" ] || hi=$((lo + 1))
    local unit="cores"
    [ "$cores" = 1 ] && unit="core"
    echo "about $lo to $hi minutes on $cores $unit without a compiler cache ($low to $high minutes of one core's work, shared among the cores; longer on a busy machine)"
}

# The memory this command may still take, in MB: what the system has
# available (MemAvailable), or less where a control group this process is in
# (or one of its parents) limits it: cgroup v2's memory.max, v1's
# memory.limit_in_bytes, less what that group uses. What it uses is its
# memory.current (v1: memory.usage_in_bytes) less the file cache it holds
# that the kernel takes back on demand, its inactive part (memory.stat's
# inactive_file, v1's total_inactive_file, which counts the group's
# children too), as container tools count a group's working set: in a
# group whose files filled most of its limit with cache, that cache is
# memory the group can still have. Empty when the system does not say. The
# tree read is the system's (/proc, /sys/fs/cgroup); BRINDLECAP_PROC_ROOT
# and BRINDLECAP_CGROUP_ROOT name another laid out the same way (a test's).
memory_available_mb() {
    local proc=${BRINDLECAP_PROC_ROOT:-/proc} cgroup=${BRINDLECAP_CGROUP_ROOT:-/sys/fs/cgroup}
    local mb line path base limit used stat inactive
    mb=$(awk '/^MemAvailable:/ {print int($2 / 1024); exit}' "$proc/meminfo" 2>/dev/null)
    while IFS= read -r line; do
        case $line in
            0::*) path=${line#0::} base=$cgroup
                [ -f "$cgroup/unified/cgroup.procs" ] && base=$cgroup/unified
                set -- memory.max memory.current inactive_file ;;
            *:memory:*) path=${line#*:memory:} base=$cgroup/memory
                set -- memory.limit_in_bytes memory.usage_in_bytes total_inactive_file ;;
            *) continue ;;
        esac
        # The group's own folder, then each parent's; inside a container the
        # group may be mounted as the root, so the root is read too.
        while :; do
            if read -r limit 2>/dev/null <"$base$path/$1" && [[ "$limit" =~ ^[0-9]+$ ]]; then
                read -r used 2>/dev/null <"$base$path/$2" || used=0
                [[ "$used" =~ ^[0-9]+$ ]] || used=0
                stat=$base$path/memory.stat
                inactive=$(awk -v key="$3" '$1 == key {print $2; exit}' "$stat" 2>/dev/null)
                [[ "$inactive" =~ ^[0-9]+$ ]] || inactive=0
                used=$((used - inactive))
                [ "$used" -lt 0 ] && used=0
                limit=$(((limit - used) / 1048576))
                [ "$limit" -lt 0 ] && limit=0
                if [ -z "$mb" ] || [ "$limit" -lt "$mb" ]; then mb=$limit; fi
            fi
            [ -z "$path" ] || [ "$path" = / ] && break
            path=${path%/*}
        done
    done <"$proc/self/cgroup" 2>/dev/null
    echo "$mb"
}

# The compile jobs of a build (into `jobs`): one a core, fewer where the
# memory available would not hold them, said when it does not: a compiler
# process of the package's larger sources takes up to about 480 MB at its
# height (measured), MB_PER_COMPILE with room to spare.
MB_PER_COMPILE=600
_build_jobs() {
    local available fit
    jobs=$(nproc 2>/dev/null || echo 2)
    available=$(memory_available_mb)
    [[ "$available" =~ ^[0-9]+$ ]] || return 0
    fit=$((available / MB_PER_COMPILE))
    [ "$fit" -lt 1 ] && fit=1
    [ "$fit" -lt "$jobs" ] || return 0
    echo "building with $fit compile $( [ "$fit" = 1 ] && echo job || echo jobs) for $jobs cores: $available MB of memory available, up to $MB_PER_COMPILE MB a job"
    jobs=$fit
}

install_package() {
    local venv=$1 extras=$2 build_dir=$3
    make_venv "$venv" || return 1
    local vpy=$venv/bin/python
    local pip=("$vpy" -m pip --disable-pip-version-check)
    build_dir=$build_dir$(${_hold_int[@]+"${_hold_int[@]}"} "$vpy" -c 'import sys, sysconfig
v = "cp%d%d" % sys.version_info[:2]
abi = v + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
print(v, abi, sysconfig.get_platform().replace("-", "_").replace(".", "_"), sep="-")')
    export SKBUILD_BUILD_DIR=$PWD/$build_dir
    local settings=("$SKBUILD_BUILD_DIR" "${SKBUILD_CMAKE_DEFINE:-}" "${SKBUILD_INSTALL_STRIP:-}")

    local tools_stamp=$venv/.brindlecap-build-tools
    if [ "$(cat "$tools_stamp" 2>/dev/null)" != "${BUILD_TOOLS[*]}" ]; then
        run_step "installing the build tools into $venv" "build/setup.log" \
            "${pip[@]}" install -U pip "${BUILD_TOOLS[@]}"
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
    local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
    [ -n "$jobs" ] || _build_jobs
    if [ -f "$build_dir/CMakeCache.txt" ]; then
        echo "building brindlecap (only what changed, in $build_dir) and installing it into $venv"
    else
        echo "building brindlecap into $build_dir and installing it into $venv"
        echo "  first run: a full build, $(_full_build_estimate "$jobs" ${FULL_BUILD_CORE_MINUTES:-4 8})"
    fi
    local log=$build_dir/install.log
    _new_log "building brindlecap" "$log" || return 1
    local started=$SECONDS
    # Build requirements are in the venv and the build runs without isolation,
    # so the tree in build_dir stays valid between runs.
    # The ticks run beside pip in the pipeline's first stage and end with it
    # (the stage's own pid is taken before the background job starts: in the
    # job, $BASHPID would be the job's).
    # The pipeline is the step (_in_step): waited for in the background, pip
    # with Ctrl-C's default action.
    local status=0
    {
        stage=$BASHPID
        _ticks "$stage" &
        status=0
        CMAKE_BUILD_PARALLEL_LEVEL=$jobs "${_default_int[@]}" "${pip[@]}" install -v --no-build-isolation "$target" 2>&1 || status=$?
        exit "$status"
    } | _show_progress "$log" &
    _step_pid=$!
    wait "$_step_pid" || status=$?
    _step_pid=""
    if [ "$status" -ne 0 ]; then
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
