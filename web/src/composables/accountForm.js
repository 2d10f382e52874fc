// Field rules shared by the registration and password-reset forms.

// The server's own address test matches anywhere in the text; the forms ask
// for the address alone.
export const EMAIL = /^\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*$/;

export function emailRules(requiredText) {
  return [
    { required: true, whitespace: true, message: requiredText },
    { pattern: EMAIL, message: '请输入正确的Email地址' },
  ];
}

export const CODE_RULES = [
  { required: true, message: '请输入验证码' },
  { pattern: /^\d{6}$/, message: '验证码为6位数字' },
];

// `password` and `repassword` of `form`; `word` names the password ("密码",
// "新密码") in the prompts.
export function passwordRules(form, word) {
  return {
    password: [{ required: true, message: `请输入${word}` }],
    repassword: [
      { required: true, message: `请再次输入${word}` },
      {
        validator: (_rule, value) =>
          !value || value === form.password ? Promise.resolve() : Promise.reject(new Error('两次密码输入不一致')),
      },
    ],
  };
}
