// Loaded with a dynamic import() to show that modules can be fetched after start-up too.
export const answer = 42;
export const loadedFrom = import.meta.url;
