#!/usr/bin/env python3
# Reads SDDL strings, one a line, and prints for each the hex of the self-relative descriptor that
# samba's own SDDL parser builds from it, or "ERR" when samba rejects it. Domain aliases resolve
# against S-1-5-21-1-2-3.
import sys

from samba import ndr
from samba.dcerpc import security

DOMAIN = security.dom_sid("S-1-5-21-1-2-3")

for line in sys.stdin:
    sddl = line.rstrip("\n")
    try:
        print(ndr.ndr_pack(security.descriptor.from_sddl(sddl, DOMAIN)).hex())
    except Exception:
        print("ERR")
