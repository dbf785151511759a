// Shared application state: constructors and accessors (pending the sync state record).
