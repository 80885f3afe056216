#!/usr/bin/env bash
# Main job: installs what is needed, builds every program into build/bin and
# runs the demo flux from end to end:
#
#   a private MariaDB server with the schema and the demo configuration
#   (db/demo), the flux orchestrator (vuvido), transfer engine number 1
#   (zivuze-1) and the directory watcher (dozedevav) started in the
#   background; a sample invoice dropped in the watched directory is
#   collected, identified and deposited in the target directory.
#
#   bash scripts/run.sh         start everything (from scratch) and follow
#                               the sample file
#   bash scripts/run.sh stop    stop the services (SIGTERM) and the database
#
# Settings (environment): DEMO_DIR (default /var/tmp/echangeur-demo), where
# everything of the demo lives; BUILD_DIR (default build); DEMO_TIMEOUT,
# seconds to wait for the sample file (default 120). Runs as root (the
# database server is started as root, as the tests do).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
bin=$build/bin
demo=${DEMO_DIR:-/var/tmp/echangeur-demo}
timeout_s=${DEMO_TIMEOUT:-120}
services=(vuvido zivuze-1 dozedevav)
base=echangeur

# Everything the demo makes, under $demo (a second run removes only these).
db_dir=$demo/db
in_dir=$demo/entree
out_dir=$demo/sortie
common_dir=$demo/commun
store_dir=$demo/stockage
log_dir=$demo/log
tmp_dir=$demo/tmp
repbin_dir=$demo/bin
run_dir=$demo/run

say() { printf '%s\n' "$*"; }
# Texts from the database and the logs are Windows-1252 bytes; converted for
# the terminal only.
show_cp1252() { iconv -f CP1252 -t UTF-8 2>/dev/null || cat; }

sql() {
  mariadb --no-defaults --socket="$db_dir/sock" -uroot --default-character-set=latin1 "$@"
}

# The pid of a service when its pid file names a live process of that
# program; nothing otherwise (a stale file, or a pid taken by someone else).
service_pid() {
  local name=$1 pid exe
  [[ -f "$run_dir/$name.pid" ]] || return 1
  pid=$(cat "$run_dir/$name.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  case "$exe" in
    */zivuze|*/vuvido|*/dozedevav) printf '%s\n' "$pid" ;;
    *) return 1 ;;
  esac
}

stop_services() {
  local name pid waited
  for name in dozedevav zivuze-1 vuvido; do
    if pid=$(service_pid "$name"); then
      say "Stopping $name (pid $pid)..."
      kill -TERM "$pid" 2>/dev/null || true
      waited=0
      while kill -0 "$pid" 2>/dev/null && (( waited < 300 )); do sleep 0.1; waited=$((waited + 1)); done
      if kill -0 "$pid" 2>/dev/null; then
        say "$name did not stop within 30 s: killed."
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
    rm -f "$run_dir/$name.pid"
  done
}

stop_all() {
  stop_services
  if [[ -d "$db_dir" ]]; then
    say "Stopping the database server..."
    bash "$here/tests/fixtures/mariadb.sh" stop "$db_dir"
  fi
}

if [[ "${1:-}" == stop ]]; then
  stop_all
  say "Demo stopped. Its files stay in $demo."
  exit 0
elif [[ $# -gt 0 ]]; then
  say "usage: $0 [stop]" >&2
  exit 2
fi

if [[ $(id -u) -ne 0 ]]; then
  say "run.sh starts a private database server as root: run it as root." >&2
  exit 1
fi
# The paths go into SQL texts and configuration files as they are.
if [[ ! "$demo" =~ ^/[A-Za-z0-9._/-]+$ ]]; then
  say "DEMO_DIR must be an absolute path of letters, digits, '.', '_', '-' and '/': $demo" >&2
  exit 2
fi

"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"

# A second run starts clean: whatever an earlier run left is stopped and
# removed (only the demo's own folders).
stop_all
rm -rf "$db_dir" "$db_dir.tmp" "$in_dir" "$out_dir" "$common_dir" "$store_dir" "$log_dir" \
  "$tmp_dir" "$repbin_dir" "$run_dir"
mkdir -p "$in_dir" "$out_dir" "$common_dir/bin" "$store_dir" "$log_dir" "$tmp_dir" "$repbin_dir" "$run_dir"

say "Starting the database server..."
bash "$here/tests/fixtures/mariadb.sh" start "$db_dir"
port=$(cat "$db_dir/hub-port")
password=$(openssl rand -hex 12)
sql <<SQL
DELETE FROM mysql.global_priv WHERE User='';
FLUSH PRIVILEGES;
CREATE DATABASE $base CHARACTER SET latin1;
CREATE USER 'demo'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $base.* TO 'demo'@'127.0.0.1';
SQL
sql "$base" < "$here/db/mysql/schema.sql"
sed -e "s|@REP_ENTREE@|$in_dir|g" -e "s|@REP_SORTIE@|$out_dir|g" \
  -e "s|@REP_COMMUN@|$common_dir|g" -e "s|@REP_STOCKAGE@|$store_dir|g" \
  "$here/db/demo/demo.sql" | sql "$base"
cp "$here/db/demo/pretrait.cnf" "$repbin_dir/pretrait.cnf"

# Each service reads the .cnf file named after it beside the program; the
# engine's process number comes from its name, so engine 1 is a link
# named zivuze-1.
ln -sfn zivuze "$bin/zivuze-1"
for name in "${services[@]}"; do
  {
    printf '[General]\r\n'
    printf 'FicLocalisation=localisation-fr.txt\r\n'
    printf 'RepLog=%s\r\n' "$log_dir"
    printf 'RepBin=%s\r\n' "$repbin_dir"
    printf 'RepTmp=%s\r\n' "$tmp_dir"
    printf 'UrlBase=mysql:demo/%s@127.0.0.1:%s:%s\r\n' "$password" "$base" "$port"
    # The engine looks for work every half second when idle.
    if [[ $name == zivuze-1 ]]; then printf 'DelaiCycleActivites=5\r\n'; fi
  } > "$bin/$name.cnf"
  chmod 600 "$bin/$name.cnf"
done

# Console mode, in the background, each in its own session so that a Ctrl+C
# in this terminal does not reach them; SIGTERM stops them cleanly.
for name in "${services[@]}"; do
  setsid "$bin/$name" -c > "$log_dir/$name.console" 2>&1 < /dev/null &
  echo $! > "$run_dir/$name.pid"
done

# Started once each has recorded its start in PROCESSUS.
started=0
for _ in $(seq 1 200); do
  up=$(sql -N -B "$base" -e "SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL" 2>/dev/null || echo 0)
  all_alive=1
  for name in "${services[@]}"; do service_pid "$name" > /dev/null || all_alive=0; done
  if (( up == ${#services[@]} )); then started=1; break; fi
  (( all_alive )) || break
  sleep 0.1
done

show_logs() {
  local name
  for name in "${services[@]}"; do
    say "--- $log_dir/$name.err"
    [[ -f "$log_dir/$name.err" ]] && tail -n 20 "$log_dir/$name.err" | show_cp1252
    say "--- $log_dir/$name.console"
    [[ -f "$log_dir/$name.console" ]] && tail -n 20 "$log_dir/$name.console" | show_cp1252
  done
}

if (( ! started )); then
  say "A service did not start. Its logs:" >&2
  show_logs >&2
  stop_all
  exit 1
fi
for name in "${services[@]}"; do say "$name started (pid $(service_pid "$name"))."; done
# The watcher sets its directory watch just after recording its start.
sleep 1

sample=facture-0001.txt
say ""
say "Dropping $sample in the watched directory $in_dir ..."
# Written aside, then moved in whole: the watcher sees one complete file.
cp "$here/db/demo/exemple/$sample" "$tmp_dir/$sample"
mv "$tmp_dir/$sample" "$in_dir/$sample"

arrived=0
for _ in $(seq 1 $((timeout_s * 10))); do
  if [[ -f "$out_dir/$sample" ]] &&
     [[ $(sql -N -B "$base" -e "SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT=1" 2>/dev/null || echo 0) -ge 1 ]]; then
    arrived=1
    break
  fi
  sleep 0.1
done

if (( ! arrived )); then
  say "" >&2
  say "The file did not reach $out_dir within $timeout_s s." >&2
  say "Pending work orders and results:" >&2
  for t in COLFIC PRETRAIT PRESFIC; do
    sql -N -B "$base" -e "SELECT '$t', (SELECT COUNT(*) FROM E_$t WHERE E_ETATTRAIT=0),
                          (SELECT COUNT(*) FROM S_$t WHERE S_ETATTRAIT=0)" >&2 || true
  done
  say "Logs of the services (also in $log_dir):" >&2
  show_logs >&2
  say "The services are still running; stop them with: bash scripts/run.sh stop" >&2
  exit 1
fi

say "Arrived: $out_dir/$sample"
if cmp -s "$here/db/demo/exemple/$sample" "$out_dir/$sample"; then
  say "Identical to the file dropped, byte for byte."
else
  say "WARNING: it differs from the file dropped." >&2
fi
say ""
say "--- content"
show_cp1252 < "$out_dir/$sample"
say ""
say "--- tracking rows (SUIVI)"
sql -t "$base" -e "SELECT SUI_ID, AFX_ID AS STEP, SUI_TYP_NUM AS KIND, SUI_NUMERO AS NUM,
                          SUI_TYPE AS TYPE, SUI_ETAT AS STATE, E_ACT_ID, S_ACT_ID, FIC_ID, SUI_LIBEL
                   FROM SUIVI ORDER BY SUI_ID" | show_cp1252
say "--- result rows"
sql -t "$base" -e "SELECT S_ID, FIC_ID, S_RESULT, S_NUMERO, S_REPERT, S_NOMFIC, S_TAILFIC, S_LIBELLE
                   FROM S_COLFIC ORDER BY S_ID" | show_cp1252
sql -t "$base" -e "SELECT S_ID, FIC_ID, S_RESULT, S_NORME, S_MESSAGE, S_VERSION, S_EMET, S_DEST, S_LIBELLE
                   FROM S_PRETRAIT ORDER BY S_ID" | show_cp1252
sql -t "$base" -e "SELECT S_ID, FIC_ID, S_RESULT, S_REPERT, S_NOMFIC, S_TAILFIC, S_LIBELLE
                   FROM S_PRESFIC ORDER BY S_ID" | show_cp1252
say ""
say "The services keep running: files dropped in $in_dir go to $out_dir."
say "Logs: $log_dir    Database: mariadb --socket=$db_dir/sock -uroot $base"
say "Stop everything with: bash scripts/run.sh stop"
