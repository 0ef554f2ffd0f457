"""Browses for a DNS-SD service type with python-zeroconf and resolves what it
finds. Run with Debian's /usr/bin/python3 inside the namespace to browse from.

    mdns_zeroconf_resolve.py SERVICE_TYPE LOCAL_ADDRESS [SECONDS]

Prints one line per resolved instance:
    name=<instance> server=<target> port=<port> address=<a.b.c.d> txt=<k=v>,<k=v>
and exits 0 when at least one was resolved within SECONDS (default 15), else 1.
"""
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf


class Collect(ServiceListener):
    def __init__(self):
        self.names = []
        self.found = threading.Event()

    def add_service(self, zc, type_, name):
        self.names.append(name)
        self.found.set()

    def update_service(self, zc, type_, name):
        pass

    def remove_service(self, zc, type_, name):
        pass


def main():
    service_type, local_address = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 15.0
    deadline = time.monotonic() + seconds
    zc = Zeroconf(interfaces=[local_address], ip_version=IPVersion.V4Only)
    try:
        listener = Collect()
        ServiceBrowser(zc, service_type, listener)
        listener.found.wait(max(0.0, deadline - time.monotonic()))
        resolved = 0
        for name in list(listener.names):
            left_ms = int(max(0.0, deadline - time.monotonic()) * 1000)
            info = zc.get_service_info(service_type, name, timeout=max(left_ms, 1000))
            if info is None:
                continue
            txt = ",".join(
                k.decode() + "=" + ("" if v is None else v.decode()) for k, v in info.properties.items())
            addresses = ",".join(info.parsed_addresses())
            print(f"name={info.name} server={info.server} port={info.port} address={addresses} txt={txt}",
                  flush=True)
            resolved += 1
        return 0 if resolved else 1
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
