# What the scripts that make test vectors with the real tools share: the records they write, a
# small certificate authority over openssl, and a local time-stamping authority. Sourced by a
# script that has set `out` (its output folder) and works in a fresh temporary folder.

verdict() { echo "$1|$2|$3" >> "$out/verdicts.txt"; }  # ID TOOL VERDICT
fact() { echo "$1|$2" >> "$out/facts.txt"; }  # NAME VALUE

# The certificate profiles; the signer's extended key usages are the argument.
write_ext_cnf() {  # SIGNER_EKU
  cat > ext.cnf <<EOC
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[signer]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = $1
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
EOC
}

root() {  # NAME BITS SUBJECT
  openssl req -new -x509 -newkey rsa:"$2" -nodes -keyout "$1.key" -subj "$3" -sha256 -days 7300 \
    -set_serial 0x$(openssl rand -hex 8) -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem" 2>/dev/null
}

issue() {  # NAME BITS SUBJECT ISSUER SECTION [KEY]
  key=${6:-$1.key}
  [ -f "$key" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$key" 2>/dev/null
  openssl req -new -key "$key" -subj "$3" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -sha256 -days 7000 -set_serial 0x$(openssl rand -hex 9) \
    -extfile ext.cnf -extensions "$5" -out "$1.pem" 2>/dev/null
}

# Starts local_tsa.py with the tsa.pem/tsa.key/tsa_root.pem of the current folder; sets tsa_url
# and tsa_pid (the caller's exit trap kills it). PRECISION is the number of decimal places of the
# seconds in genTime (0 when not given: whole seconds).
start_local_tsa() {  # ACCURACY [PRECISION]
  cat > tsa.cnf <<EOC
[tsa]
default_tsa = this
[this]
serial = ./tsaserial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./tsa_root.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.601.10.3.1
digests = sha1, sha256, sha384, sha512
accuracy = $1
clock_precision_digits = ${2:-0}
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha1
EOC
  echo 01 > tsaserial
  python3 "$vector_tools/local_tsa.py" &
  tsa_pid=$!
  while [ ! -s tsa_port ]; do sleep 0.1; done
  tsa_url="http://127.0.0.1:$(cat tsa_port)"
}

# The running TSA's genTime precision from the next request on (it reads tsa.cnf for each one).
tsa_clock_precision() {  # DIGITS
  sed -i "s/^clock_precision_digits = .*/clock_precision_digits = $1/" tsa.cnf
}
