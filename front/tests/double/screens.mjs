import { baseAnswers, signedIn } from "./fixtures.mjs";

const out = (answers = {}, store = {}) => ({ answers: baseAnswers(answers), store });
const inn = (answers = {}) => ({ answers: baseAnswers(answers), store: signedIn });

export const screens = [
  { name: "home-signed-out", route: "/", config: out() },
  { name: "home-signed-in", route: "/", config: inn() },
  { name: "home-narrow", route: "/", config: inn(), viewport: { width: 420, height: 860 } },
];
