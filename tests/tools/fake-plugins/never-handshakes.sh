#!/bin/sh
# A plugin that starts and then never says a word on the channel.
exec sleep 30
