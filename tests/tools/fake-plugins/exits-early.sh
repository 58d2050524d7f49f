#!/bin/sh
# A plugin that fails before its handshake: one line on standard error, exit status 3.
echo "fake plugin: cannot read my settings" >&2
exit 3
