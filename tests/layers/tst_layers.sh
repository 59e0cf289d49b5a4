#!/bin/sh
# Each layer includes only itself and the layers below it. A header that
# holds only declarations or inline code would never show a wrong include
# as a link error, so the includes themselves are read here.
#   tst_layers.sh PROJECT_DIR
set -u
root=${1:?project folder}
status=0

# folder: the folders its sources may include from
allowed() {
    case $1 in
        ota) echo "ota" ;;
        firmware) echo "firmware ota" ;;
        serial) echo "serial firmware ota" ;;
        devsim) echo "devsim ota" ;;
        cli) echo "cli serial firmware ota" ;;
        window|form|app) echo "window form app serial firmware ota" ;;
    esac
}

for layer in ota firmware serial devsim cli window form app; do
    may=$(allowed "$layer")
    # Every project include: '#include "folder/name.h"'.
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' "$root/$layer" \
        --include='*.cpp' --include='*.h' |
    while IFS= read -r line; do
        used=$(printf '%s\n' "$line" | sed -E 's/.*#[[:space:]]*include[[:space:]]+"([^"/]+)\/.*/\1/')
        case " $may " in
            *" $used "*) ;;
            *) printf '%s: the %s layer includes from %s/\n' "${line#"$root"/}" "$layer" "$used"
               exit 1 ;;
        esac
    done || status=1
done

# And an include must name a folder: a bare "name.h" would hide where it lives.
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+"' \
        "$root/ota" "$root/firmware" "$root/serial" "$root/devsim" "$root/cli" \
        "$root/window" "$root/app" --include='*.cpp' --include='*.h' |
        grep -vE '"(ui_[^"]*|[^"]*\.moc|kelmoroversion\.h)"'; then
    echo "includes above are not written from the project root"
    status=1
fi
[ $status -eq 0 ] && echo "every layer includes only itself and the layers below it"
exit $status
