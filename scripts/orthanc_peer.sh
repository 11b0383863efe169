#!/usr/bin/env bash
# A private Orthanc archive on the loopback, for the tests and the benchmark of the
# DICOM networking: its configuration, database and storage live in DIR, it listens
# on free ports, and it is stopped by its own process id, never by name.
#
#   orthanc_peer.sh start DIR [--tls] [--reject-patient ID] [--owner PID]
#       prints "DICOM_PORT HTTP_PORT" once the archive answers
#       --tls               DICOM over TLS only; DIR/tls/ gets a CA, the archive's
#                           certificate and key (made here with openssl)
#       --reject-patient ID a Lua filter refuses instances of that patient ID
#       --owner PID         the archive is stopped when that process ends, however
#                           it ends (a test that crashes leaves no archive behind)
#   orthanc_peer.sh stop DIR
#
# The archive's AE title is ORTHANC and it checks the called title; calling titles
# LUMORA, STORESCU and GETSCU are its known nodes and any other is refused.
set -euo pipefail

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

make_certificates() {
    local tls=$1
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Lumora test CA" \
        -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
        -keyout "$tls/orthanc.key" -out "$tls/orthanc.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tls/ext.cnf"
    openssl x509 -req -in "$tls/orthanc.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
        -days 2 -extfile "$tls/ext.cnf" -out "$tls/orthanc.crt" 2>/dev/null
}

start() {
    local dir=$1
    shift
    local tls=false reject="" owner=""
    while [ $# -gt 0 ]; do
        case $1 in
        --tls) tls=true ;;
        --reject-patient)
            reject=$2
            shift
            ;;
        --owner)
            owner=$2
            shift
            ;;
        *)
            echo "orthanc_peer.sh: unknown option $1" >&2
            exit 2
            ;;
        esac
        shift
    done
    mkdir -p "$dir/storage"
    # Every C-STORE that reaches the archive adds its SOP instance UID to
    # DIR/arrivals.log, a second store of the same instance included, so that a test
    # can tell what was sent twice.
    cat >"$dir/arrivals.lua" <<LUA
function OnStoredInstance(instanceId, tags, metadata, origin)
   local f = io.open("$dir/arrivals.log", "a")
   f:write(tags.SOPInstanceUID, "\n")
   f:close()
end
LUA
    local lua="\"$dir/arrivals.lua\""
    if [ -n "$reject" ]; then
        cat >"$dir/filter.lua" <<LUA
-- An instance of that patient is refused with a failed C-STORE: a filter that
-- only says no drops the instance and answers success, an error answers failure.
function ReceivedInstanceFilter(dicom, origin, info)
   if dicom.PatientID == "$reject" then
      error("refused by the test archive")
   end
   return true
end
LUA
        lua="$lua, \"$dir/filter.lua\""
    fi
    if $tls; then
        make_certificates "$dir/tls"
    fi
    # Orthanc reads the named files even with TLS off, so they are named only with it.
    local tls_settings=""
    if $tls; then
        tls_settings="\"DicomTlsCertificate\" : \"$dir/tls/orthanc.crt\",
  \"DicomTlsPrivateKey\" : \"$dir/tls/orthanc.key\",
  \"DicomTlsTrustedCertificates\" : \"$dir/tls/ca.crt\",
  \"DicomTlsRemoteCertificateRequired\" : false,"
    fi
    local attempt
    for attempt in 1 2 3 4 5; do
        local dicom_port http_port
        dicom_port=$(free_port)
        http_port=$(free_port)
        [ "$dicom_port" != "$http_port" ] || continue
        cat >"$dir/orthanc.json" <<JSON
{
  "Name" : "lumora-test-peer",
  "StorageDirectory" : "$dir/storage",
  "IndexDirectory" : "$dir/storage",
  "Plugins" : [ ],
  "LuaScripts" : [ $lua ],
  "HttpServerEnabled" : true,
  "HttpPort" : $http_port,
  "RemoteAccessAllowed" : false,
  "AuthenticationEnabled" : false,
  "DicomServerEnabled" : true,
  "DicomAet" : "ORTHANC",
  "DicomCheckCalledAet" : true,
  "DicomPort" : $dicom_port,
  "DicomAlwaysAllowEcho" : false,
  "DicomAlwaysAllowStore" : false,
  "DicomAlwaysAllowFind" : false,
  "DicomAlwaysAllowGet" : false,
  "DicomAlwaysAllowMove" : false,
  "DicomCheckModalityHost" : false,
  "DicomModalities" : {
    "lumora" : [ "LUMORA", "127.0.0.1", 104 ],
    "storescu" : [ "STORESCU", "127.0.0.1", 104 ],
    "getscu" : [ "GETSCU", "127.0.0.1", 104 ]
  },
  "DicomScpTimeout" : 30,
  "DicomAssociationCloseDelay" : 0,
  "UnknownSopClassAccepted" : false,
  "StorageCompression" : false,
  "OverwriteInstances" : true,
  $tls_settings
  "DicomTlsEnabled" : $tls
}
JSON
        Orthanc ${LUMORA_ORTHANC_VERBOSE:+--verbose} "$dir/orthanc.json" >"$dir/orthanc.log" 2>&1 &
        local pid=$!
        echo "$pid" >"$dir/orthanc.pid"
        local i
        for i in $(seq 1 150); do
            if ! kill -0 "$pid" 2>/dev/null; then
                break
            fi
            if curl -sf "http://127.0.0.1:$http_port/system" >/dev/null 2>&1 &&
                (exec 3<>"/dev/tcp/127.0.0.1/$dicom_port") 2>/dev/null; then
                if [ -n "$owner" ]; then
                    # Detached from our output, so the caller's read ends with us.
                    (
                        while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do
                            sleep 1
                        done
                        kill "$pid" 2>/dev/null || true
                    ) </dev/null >/dev/null 2>&1 &
                fi
                echo "$dicom_port $http_port"
                return 0
            fi
            sleep 0.1
        done
        # Not up: a port taken in between, most likely; another pair.
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        rm -f "$dir/orthanc.pid"
    done
    echo "orthanc_peer.sh: the archive did not start; see $dir/orthanc.log" >&2
    exit 1
}

# Still running: a process ended but not yet reaped by its new parent counts as gone.
running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

stop() {
    local dir=$1
    [ -f "$dir/orthanc.pid" ] || return 0
    local pid
    pid=$(cat "$dir/orthanc.pid")
    kill "$pid" 2>/dev/null || true
    # Orthanc takes seconds to wind down its threads; the archive is thrown away with
    # its folder, so after a short grace it is simply ended.
    local i
    for i in $(seq 1 10); do
        running "$pid" || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do
        running "$pid" || break
        sleep 0.1
    done
    rm -f "$dir/orthanc.pid"
}

case ${1:-} in
start)
    [ $# -ge 2 ] || exit 2
    dir=$(realpath -m "$2")
    shift 2
    start "$dir" "$@"
    ;;
stop)
    [ $# -ge 2 ] || exit 2
    stop "$(realpath -m "$2")"
    ;;
*)
    echo "usage: orthanc_peer.sh start DIR [--tls] [--reject-patient ID] | stop DIR" >&2
    exit 2
    ;;
esac
