#!/bin/sh
# A plugin that prints a greeting on its standard output, where only frames may go, and then
# waits as if all were well.
echo "Hello from a plugin that logs to stdout"
exec sleep 30
