#!/usr/bin/env python3
# One SIGUSR2 summary (a line per client) of a server with N registered
# clients, its standard output a pipe read at RATE bytes/s; a probe client
# measures every round trip for 3 s while the summary is written.
#   tools/summary_stall.py build/release/bin/pwd-policy-server 10000 1000000
# (needs a descriptor limit above N: ulimit -n).
import os, socket, struct, subprocess, sys, time, signal, threading, fcntl
server_bin, n, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
d = subprocess.check_output(['mktemp', '-d']).decode().strip()
path = d + '/libpub/pwd_policy/.pwd_policy_serv'
r, w = os.pipe()
fcntl.fcntl(w, 1031, 65536)  # F_SETPIPE_SZ: the default pipe size
srv = subprocess.Popen([server_bin, '--state-dir', 'none', '--max-conns-per-uid', str(n + 10),
                        '--fd-reserve', '0'], stdout=w, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, TMPDIR=d))
os.close(w)
got = bytearray()
def read_some(limit):
    got.extend(os.read(r, limit))
while b'listening on' not in got:
    read_some(4096)
def frame(t, mid, body):
    return struct.pack('>HHI', t, 8 + len(body), mid) + body
def reg(s, proto):
    s.sendall(frame(1, 1, struct.pack('>HHIII', 1, 0, proto, 0, 1)))
    need = 24; buf = b''
    while len(buf) < need:
        buf += s.recv(need - len(buf))
conns = []
for i in range(n):
    s = socket.socket(socket.AF_UNIX); s.connect(path); reg(s, 1000 + i); conns.append(s)
probe = socket.socket(socket.AF_UNIX); probe.connect(path); reg(probe, 7)
# A reader at RATE bytes/s, from now on.
stop = False
def reader():
    while not stop:
        t0 = time.monotonic()
        try:
            read_some(rate // 100)
        except BlockingIOError:
            pass
        time.sleep(max(0, 0.01 - (time.monotonic() - t0)))
os.set_blocking(r, False)
th = threading.Thread(target=reader); th.start()
before = len(got)
srv.send_signal(signal.SIGUSR2)
rtts = []
t_end = time.monotonic() + 3.0
mid = 2
while time.monotonic() < t_end:
    t0 = time.monotonic()
    probe.sendall(frame(3, mid, struct.pack('>ii', 1, mid)))
    buf = b''
    while len(buf) < 16:
        buf += probe.recv(16 - len(buf))
    rtts.append(time.monotonic() - t0); mid += 1
stop = True; th.join()
print(f"clients={n} reader={rate} B/s round_trips={len(rtts)} max_ms={max(rtts)*1000:.2f} "
      f"median_ms={sorted(rtts)[len(rtts)//2]*1000:.3f} summary_bytes_read_in_3s={len(got)-before}")
srv.send_signal(signal.SIGTERM)
os.set_blocking(r, True)
while True:
    b = os.read(r, 1 << 20)
    if not b: break
srv.wait()
