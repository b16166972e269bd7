#!/bin/sh
# Starts a process that tries to outlive whatever started it and returns once
# it runs; its process id is written to the file named by the second
# argument. The first argument says how it gets away:
#   setsid       a session (and process group) of its own
#   setsid-env   that, and a cleared environment
#   double-fork  a cleared environment, a session of its own, its standard
#                streams closed, and its parent gone before this returns
#   background   none of that: it stays in the caller's process group and
#                session, and only loses its parent when this returns
form=$1 file=$2
rm -f "$file"
body='echo $$ > "$0.part"; mv "$0.part" "$0"; exec sleep 300'
case $form in
  setsid) /usr/bin/setsid /bin/sh -c "$body" "$file" & ;;
  setsid-env) /usr/bin/setsid /usr/bin/env -i /bin/sh -c "$body" "$file" & ;;
  background) /bin/sh -c "$body" "$file" & ;;
  double-fork) ( /usr/bin/env -i /usr/bin/setsid /bin/sh -c "exec <&- >&- 2>&-; $body" "$file" & ) ;;
  *) echo "unknown form: $form" >&2; exit 2 ;;
esac
while [ ! -s "$file" ]; do sleep 0.01; done
