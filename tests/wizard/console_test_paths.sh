# Sourced by the console wizard's shell tests after `build` is set: the programs, the
# development keys and the simulated CT-API library of that build, and a skip (exit 77)
# when one is missing.
keys=$build/dev-keys
wizard=$build/wizard/app/velt-510-vita
ppu_tool=$build/tools/ppu-tool/ppu-tool
ctapi=$build/simulator/ct/libctvelt32.so
for needed in "$keys/dev-signing-key.pem" "$keys/dev-content.key" "$wizard" "$ppu_tool" "$ctapi"; do
    if [ ! -e "$needed" ]; then
        echo "SKIP: $needed is missing (a build with PAVO_TRUST_ANCHOR has no development keys)"
        exit 77
    fi
done
