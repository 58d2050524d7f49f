// Compiled only to carry the shared precompiled header (see ovrin_use_pch).
