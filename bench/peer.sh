#!/bin/sh
# The handshake as a user would script it by hand, to compare the launcher
# with: five heartbeats, each answered, then the command in our place.
for _ in 1 2 3 4 5; do
  sleep 1
  echo 'sup!'
  echo 'ya va!'
done
exec "$@"
