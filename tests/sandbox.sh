# The sandbox that the end-to-end scenarios, `make try` and the process
# benchmarks run the real binary in. Call mount_sandbox as root, first thing
# inside a fresh private mount and network namespace (unshare -m -n):
#   - /etc becomes a scratch copy, so the tool's rename into /etc stays private;
#   - /var/lib becomes an empty root-owned tmpfs, whose ancestors pass the data
#     directory's ownership walk; it holds a copy of each entry that
#     SANDBOX_VARLIB_KEEP names (dpkg's database, for a scenario that runs
#     dpkg), and nothing else;
#   - the loopback interface comes up;
#   - the machine's nscd, if it has one, is out of reach: /run/nscd is empty;
#   - /etc/hosts is a fresh regular file holding the given content.
# It fails, having written nothing to /etc, unless all of that stands.
mount_sandbox() {  # scratch-dir hosts-content
  local scratch=$1
  mount --make-rprivate / &&
    mount -t tmpfs -o mode=755 tarvo-scratch "$scratch" &&
    cp -a /etc "$scratch/etc" &&
    mount --bind "$scratch/etc" /etc || return 1
  local keep
  mkdir "$scratch/varlib" || return 1
  for keep in ${SANDBOX_VARLIB_KEEP:-}; do cp -a "/var/lib/$keep" "$scratch/varlib/" || return 1; done
  mount -t tmpfs -o mode=755 tarvo-varlib /var/lib &&
    cp -a "$scratch/varlib/." /var/lib/ && rm -rf "$scratch/varlib" &&
    ip link set lo up &&
    [[ /etc -ef "$scratch/etc" ]] && mountpoint -q /var/lib || return 1
  # glibc asks a running nscd through its socket there before it reads
  # /etc/hosts, and takes the answer, made from the machine's own hosts file,
  # as final.
  if [[ -d /run/nscd ]]; then
    mount -t tmpfs -o mode=755 tarvo-nscd /run/nscd && mountpoint -q /run/nscd || return 1
  fi
  # A fresh regular file: writing through a link could reach outside the copy.
  rm -f /etc/hosts && printf '%s' "$2" > /etc/hosts && chmod 644 /etc/hosts
}

# ---- a list server inside the sandbox ------------------------------------
# The tool fetches https://<host>/tarvo-velmar/hosts.txt with its real URL,
# resolver and trust store: the host becomes a line of the scratch hosts file
# (the caller's content), a test CA joins the scratch CA bundle and directory, and
# `openssl s_server -HTTP` answers on 127.0.0.1:443 from a directory whose
# files each hold a whole HTTP response.

# sandbox_certificates dir host...: a test CA, trusted by the sandbox's CA
# bundle and CA directory, and the server's certificate for the hosts
# ($dir/server.pem, .key).
sandbox_certificates() {
  local d=$1 host=$2 names
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=tarvo-e2e-ca -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null || return 1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$host" -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null || return 1
  shift
  names=$(printf 'DNS:%s,' "$@")
  printf 'subjectAltName=%s\n' "${names%,}" > "$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext" -out "$d/server.pem" 2>/dev/null || return 1
  local bundle=/etc/ssl/certs/ca-certificates.crt hash
  cat "$bundle" "$d/ca.pem" > "$d/bundle" 2>/dev/null || cp "$d/ca.pem" "$d/bundle"
  mkdir -p /etc/ssl/certs && rm -f "$bundle" && install -m 644 "$d/bundle" "$bundle" || return 1
  # And in the directory beside it, by the hash link that OpenSSL looks it
  # up by, as update-ca-certificates leaves each CA.
  hash=$(openssl x509 -hash -noout -in "$d/ca.pem") &&
    install -m 644 "$d/ca.pem" "/etc/ssl/certs/tarvo-e2e-$hash.pem" &&
    ln -sfn "tarvo-e2e-$hash.pem" "/etc/ssl/certs/$hash.0"
}

# sandbox_https_server www cert key log [mode]: serves www on port 443 of
# SANDBOX_SERVER_ADDRESS (127.0.0.1 when unset) with that certificate, in the
# background; sets SANDBOX_SERVER_PID and returns once the server accepts.
# Each file holds a whole HTTP response (mode -HTTP, the default), or, with
# -WWW, the files are served as they are, as by a static web server.
sandbox_https_server() {
  local www=$1 cert=$2 key=$3 log=$4 mode=${5:--HTTP} i
  (cd "$www" && exec openssl s_server "$mode" -accept "${SANDBOX_SERVER_ADDRESS:-127.0.0.1}:443" \
      -cert "$cert" -key "$key" > "$log" 2>&1) &
  SANDBOX_SERVER_PID=$!
  for i in $(seq 100); do
    grep -q ACCEPT "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# sandbox_serve_list www file: the list server answers 200 with that body.
sandbox_serve_list() {
  local target=$1/tarvo-velmar/hosts.txt
  mkdir -p "$1/tarvo-velmar"
  { printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %s\r\n\r\n' \
      "$(stat -c %s "$2")"; cat "$2"; } > "$target.new"
  mv "$target.new" "$target"
}
