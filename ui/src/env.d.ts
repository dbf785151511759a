/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Where `make install` puts the administrator's notes (set by the build from its install prefix). */
  readonly VITE_ADMIN_NOTES_PATH?: string;
}
