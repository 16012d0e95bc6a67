#!/bin/sh
# Runs a command held to the first processor this process may use, as
# `taskset -c N` holds a host: the pool must then start one thread, and a
# pool given more still completes every job.
cpu=$(taskset -pc $$ | sed -E 's/.*: *//; s/[-,].*//')
exec taskset -c "$cpu" "$@"
